#include "ui/banner.h"

#include <QByteArray>
#include <QFile>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void init_cantora_resources() { Q_INIT_RESOURCE(cantora); }

namespace cantora::ui {

void ensure_resources()
{
    static std::once_flag once;
    std::call_once(once, init_cantora_resources);
}

bool load_banner(QPixmap& image, const QString& resource)
{
    ensure_resources();
    if (!image.isNull())
        image = QPixmap();
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    image.loadFromData(bytes, "PNG");
    return true;
}

QIcon program_icon()
{
    ensure_resources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/cantora/cantora-%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace cantora::ui
