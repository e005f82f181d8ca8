#include "ui/about_dlg.h"

#include "jobs/base/translation.h"
#include "platform/version.h"
#include "ui/banner.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace cantora::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(jobs::Text::tr("About Cantora"));
    setObjectName(QStringLiteral("about_box"));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("about_icon"));
    icon->setPixmap(program_icon().pixmap(32, 32));
    icon->setFixedSize(32, 32);

    auto* name = new QLabel(
        jobs::Text::tr("Quorvel Song Converter, version %1").arg(QString::fromLatin1(platform::program_version())),
        this);
    name->setObjectName(QStringLiteral("about_name"));
    name->setTextFormat(Qt::PlainText);
    auto* rights = new QLabel(jobs::Text::tr("Copyright © 2026 Quorvel Software."), this);
    rights->setObjectName(QStringLiteral("about_rights"));
    rights->setTextFormat(Qt::PlainText);
    auto* licence = new QLabel(
        jobs::Text::tr("Cantora is free software under the GNU GPL, version 2 or later, with NO WARRANTY."), this);
    licence->setObjectName(QStringLiteral("about_licence"));
    licence->setTextFormat(Qt::PlainText);

    auto* ok = new QPushButton(jobs::Text::tr("OK"), this);
    ok->setObjectName(QStringLiteral("about_ok"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(20, 20, 20, 12);
    layout->setHorizontalSpacing(14);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(name, 0, 1);
    layout->addWidget(rights, 1, 1);
    layout->addWidget(licence, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    layout->addLayout(buttons, 3, 0, 1, 2);
    setFixedSize(sizeHint());
}

void show_about_box(QWidget* parent)
{
    CAboutDlg about(parent);
    about.exec();
}

}  // namespace cantora::ui
