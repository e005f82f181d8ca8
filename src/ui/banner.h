// The pictures of the program: the banner of the main dialog and the
// program icon, both from the Qt resources compiled into the program.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace cantora::ui {

inline constexpr int kBannerWidth = 240;
inline constexpr int kBannerHeight = 65;
inline const QString kBannerResource = QStringLiteral(":/cantora/banner.png");

// Makes the resources of this library reachable; a static library's
// resources are not registered on their own. Called by everything here that
// reads them.
void ensure_resources();

// Empties image, then loads the banner from resource. Returns false when the
// resource is missing; true otherwise, also when its bytes do not decode (the
// image then stays empty and the banner shows nothing).
bool load_banner(QPixmap& image, const QString& resource = kBannerResource);

// The program icon in every size the resources hold.
QIcon program_icon();

}  // namespace cantora::ui
