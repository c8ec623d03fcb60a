/*
 * Supplies icons for tree items by image index without reading the files they name. The first
 * construction calls ensureIconTheme, which adds the system "icons" data folders to Qt's theme
 * search paths. If no usable theme is set, it picks the first of a fixed list of themes that has
 * an index.theme file. iconForIndex maps an index to a folder, placeholder, extension-based or
 * generic icon. Each of these is looked up by theme name with a style icon as the last resort, and
 * the result is cached per index in cache_.
 */
#include "ui/CUseShGetFileInfo.h"

#include "scan/CXHtmlTree.h"

#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QStyle>

namespace velmora {

void ensureIconTheme() {
    // The function-local static makes the body run once per process. It is set before any work, so
    // a search that finds no theme is not repeated by later constructions.
    static bool done = false;
    if (done)
        return;
    done = true;
    // A theme that is already chosen is kept. Only an empty name or "hicolor" counts as unset, so
    // the lookup below goes on.
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor"))
        return;
    // Without a desktop platform theme Qt only looks inside its own resources.
    QStringList paths = QIcon::themeSearchPaths();
    // Each system icons folder is appended only if it is absent, so the paths Qt already had keep
    // their place ahead of these.
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory))
        if (!paths.contains(dir))
            paths << dir;
    QIcon::setThemeSearchPaths(paths);
    // The first theme in this order that exists under any search path wins. If none exists, the
    // theme name stays as it was.
    for (const char* theme : {"Adwaita", "breeze", "gnome", "oxygen", "Tango"}) {
        for (const QString& dir : QIcon::themeSearchPaths()) {
            if (QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(theme) + QLatin1String("/index.theme"))) {
                QIcon::setThemeName(QLatin1String(theme));
                return;
            }
        }
    }
}

CUseShGetFileInfo::CUseShGetFileInfo() { ensureIconTheme(); }

QIcon CUseShGetFileInfo::genericFileIcon() const {
    // Two theme names are tried in turn. When the theme has neither, the style's built-in file
    // icon is returned instead.
    QIcon icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-x-generic"));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return icon;
}

QIcon CUseShGetFileInfo::folderIcon() const {
    QIcon icon = QIcon::fromTheme(QStringLiteral("folder"));
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("inode-directory"));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    return icon;
}

QIcon CUseShGetFileInfo::placeholderIcon() const { return genericFileIcon(); }

QIcon CUseShGetFileInfo::fileIcon(const QString& fileName) const {
    // By name only: the file does not exist on this machine.
    static QMimeDatabase db;
    // The match is made on the extension alone. An unknown extension gives the default type, which
    // is skipped here, so such a file falls through to the generic icon.
    QMimeType type = db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
            icon = QIcon::fromTheme(type.genericIconName());
        if (!icon.isNull())
            return icon;
    }
    return genericFileIcon();
}

int CUseShGetFileInfo::iconIndex(const std::string& fileName) const { return fileImageIndex(fileName); }

int CUseShGetFileInfo::folderIconIndex() const { return kFolderImage; }

QIcon CUseShGetFileInfo::iconForIndex(int image) const {
    auto it = cache_.find(image);
    if (it != cache_.end())
        return *it;
    QIcon icon;
    // Both kFolderImage and the index after it resolve to the same folder icon.
    if (image == kFolderImage || image == kFolderImage + 1)
        icon = folderIcon();
    else if (image == kDummyImage)
        icon = placeholderIcon();
    else if (std::string ext = imageExtension(image); !ext.empty())
        icon = fileIcon(QStringLiteral("file.") + QString::fromStdString(ext));
    else
        icon = genericFileIcon();
    // An icon is resolved once per index. A theme change after this is not reflected for indexes
    // already cached.
    cache_.insert(image, icon);
    return icon;
}

} // namespace velmora
