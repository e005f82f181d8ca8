// cantora-manual-html LANGUAGE MANUAL.md PAGE.html
//
// Turns the user's manual, written in Markdown, into the web page the
// package carries, through Qt's own Markdown reader: the page says what the
// window's 使用说明 shows. The page's title is the manual's first heading;
// LANGUAGE ("zh_CN", "en") becomes the page's lang attribute, so a browser
// picks a CJK font for the Chinese one. The page is written whole or not at
// all; the status is 1 on any failure.
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QSaveFile>
#include <QString>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: cantora-manual-html LANGUAGE MANUAL.md PAGE.html\n", stderr);
        return 1;
    }
    // A document's fonts need the GUI side of Qt, never a display.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    int qt_argc = 1;
    QGuiApplication application(qt_argc, argv);

    QFile manual(QString::fromLocal8Bit(argv[2]));
    if (!manual.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cantora-manual-html: cannot read %s: %s\n", argv[2],
                     manual.errorString().toLocal8Bit().constData());
        return 1;
    }
    const QString markdown = QString::fromUtf8(manual.readAll());
    QString title;
    for (const QString& line : markdown.split(u'\n')) {
        if (line.startsWith(QStringLiteral("# "))) {
            title = line.mid(2).trimmed();
            break;
        }
    }
    if (title.isEmpty()) {
        std::fprintf(stderr, "cantora-manual-html: %s has no title (a first line \"# ...\")\n", argv[2]);
        return 1;
    }

    QTextDocument document;
    // The page's body text at a reading size, in the browser's own sans font.
    document.setDefaultFont(QFont(QStringLiteral("sans-serif"), 12));
    document.setMarkdown(markdown);
    document.setMetaInformation(QTextDocument::DocumentTitle, title);
    QString html = document.toHtml();
    const QString language = QString::fromLatin1(argv[1]).replace(u'_', u'-');
    html.replace(QStringLiteral("<html>"), QStringLiteral("<html lang=\"%1\">").arg(language));

    QSaveFile page(QString::fromLocal8Bit(argv[3]));
    if (!page.open(QIODevice::WriteOnly) || page.write(html.toUtf8()) < 0 || !page.commit()) {
        std::fprintf(stderr, "cantora-manual-html: cannot write %s: %s\n", argv[3],
                     page.errorString().toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
