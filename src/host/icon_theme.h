#pragma once

// Freedesktop icon themes: an icon name to the file nearest a size, and any icon file to a
// square PNG. One lookup is used by one thread at a time (it caches folder listings).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/bytes.h"

class QImage;

namespace kv::desktop {

class IconLookup {
public:
    // baseDirs: where themes live, in order ($HOME/.icons, then "icons" in each data folder);
    // pixmapDirs: the unthemed fallback folders (/usr/share/pixmaps).
    IconLookup(std::vector<std::string> baseDirs, std::vector<std::string> pixmapDirs,
               std::string themeName);

    // An absolute name is used as it is. Otherwise the theme, the themes it inherits, hicolor,
    // then the unthemed folders; the first theme holding the icon gives its nearest size.
    std::optional<std::string> find(const std::string& iconName, int size);

private:
    enum class DirType { fixed, scalable, threshold };
    struct Dir {
        std::string name;
        int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;
        DirType type = DirType::threshold;
    };
    struct Theme {
        bool found = false;
        std::vector<std::string> inherits;
        std::vector<Dir> dirs;
    };

    const Theme& theme(const std::string& name);
    std::optional<std::string> lookupIn(const std::string& themeName, const std::string& icon,
                                        int size);
    bool fileIn(const std::string& dir, const std::string& file);

    std::vector<std::string> baseDirs_;
    std::vector<std::string> pixmapDirs_;
    std::string themeName_;
    std::map<std::string, Theme> themes_;
    std::map<std::string, std::set<std::string>> listings_;
};

// The image drawn into size x size pixels (RGBA, aspect ratio kept, centred) as PNG. Absent
// when the image is null or the PNG cannot be written.
std::optional<Bytes> iconPNG(const QImage& image, int size);
// The same for an image file: PNG, XPM and the other raster formats Qt reads, SVG and SVGZ drawn
// at the target size.
std::optional<Bytes> iconFilePNG(const std::string& path, int size);

}  // namespace kv::desktop
