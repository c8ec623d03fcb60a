// What the program ships beside itself: the local help and product pages, the program icon
// and the About banner (drawn here, so no image files are needed).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmora {

// A file the program ships: beside the program (a build tree), else in the installed
// share/velmora folder. The path beside the program when neither exists.
QString shippedFilePath(const QString& name);

// Folder holding help.html and product.html.
QString resourceDir();
// file:// addresses of the local pages.
std::string helpPageUrl();
std::string productPageUrl();
std::string supportMailUrl();
std::string salesMailUrl();

QIcon applicationIcon();
QPixmap aboutBanner(int width, int height);

} // namespace velmora
