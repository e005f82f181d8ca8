// Draws the program icon and the dialog banner of the desktop program.
//
// The pictures are committed under src/ui/resources; run this again only to
// change them. It is not part of the build:
//   g++ -std=c++20 -fPIC make_artwork.cpp $(pkg-config --cflags --libs Qt6Gui) -o make_artwork
//   QT_QPA_PLATFORM=offscreen ./make_artwork src/ui/resources
// Chinese text needs a CJK font (fonts-wqy-microhei).
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

// A microphone: the KTV operator's everyday tool.
void draw_microphone(QPainter& painter, QRectF box, const QColor& colour)
{
    const double w = box.width();
    const double h = box.height();
    const double x = box.left();
    const double y = box.top();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    const QRectF head(x + w * 0.30, y + h * 0.04, w * 0.40, h * 0.52);
    painter.drawRoundedRect(head, w * 0.20, w * 0.20);
    QPen stroke(colour, w * 0.075, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    QPainterPath cradle;
    cradle.moveTo(x + w * 0.20, y + h * 0.38);
    cradle.cubicTo(x + w * 0.20, y + h * 0.78, x + w * 0.80, y + h * 0.78, x + w * 0.80, y + h * 0.38);
    painter.drawPath(cradle);
    painter.drawLine(QPointF(x + w * 0.50, y + h * 0.70), QPointF(x + w * 0.50, y + h * 0.88));
    painter.drawLine(QPointF(x + w * 0.32, y + h * 0.92), QPointF(x + w * 0.68, y + h * 0.92));
}

QImage icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, size, size);
    background.setColorAt(0, QColor(0xe0, 0x3e, 0x7a));
    background.setColorAt(1, QColor(0x5b, 0x2a, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    const double margin = size / 16.0;
    painter.drawRoundedRect(QRectF(margin, margin, size - 2 * margin, size - 2 * margin), size * 0.2, size * 0.2);
    draw_microphone(painter, QRectF(size * 0.2, size * 0.16, size * 0.6, size * 0.7), Qt::white);
    return image;
}

QImage banner()
{
    QImage image(240, 65, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient background(0, 0, 240, 65);
    background.setColorAt(0, QColor(0x2b, 0x18, 0x5c));
    background.setColorAt(1, QColor(0xa0, 0x2a, 0x6e));
    painter.fillRect(image.rect(), background);

    // A few sound waves behind the text.
    painter.setPen(QPen(QColor(255, 255, 255, 40), 2));
    for (int i = 0; i < 3; ++i)
        painter.drawArc(QRectF(150 + i * 14, 6 + i * 4, 90 - i * 28, 53 - i * 8), -60 * 16, 120 * 16);

    painter.drawImage(QRectF(8, 8, 49, 49), icon(98));

    QFont title(QStringLiteral("WenQuanYi Micro Hei"));
    title.setPixelSize(24);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(66, 6, 170, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Cantora"));
    QFont subtitle(QStringLiteral("WenQuanYi Micro Hei"));
    subtitle.setPixelSize(13);
    painter.setFont(subtitle);
    painter.setPen(QColor(0xff, 0xd6, 0xe8));
    painter.drawText(QRectF(67, 36, 170, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("KTV 歌曲转换 · DVD / VCD"));
    painter.end();
    // A palette picture, like the banner the dialog was designed around.
    return image.convertToFormat(QImage::Format_Indexed8);
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    bool ok = banner().save(folder + QStringLiteral("/banner.png"), "PNG");
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        ok = icon(size).save(folder + QStringLiteral("/cantora-%1.png").arg(size), "PNG") && ok;
    if (!ok)
        std::fprintf(stderr, "make_artwork: could not write the pictures into %s\n", argv[1]);
    return ok ? 0 : 1;
}
