/*
 * Finds the file for an icon name in the installed icon themes and turns icon files or images into
 * square PNGs. A lookup walks the chosen theme, the themes it inherits and the fallback theme, and
 * ends with the plain pixmap folders. Parsed themes and folder listings are cached in the
 * IconLookup object, so repeated lookups mostly avoid the disk, and calls that share one object
 * change its state. The PNG functions stand apart from the lookup and work on any path or image.
 */
#include "host/icon_theme.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::desktop {

namespace {

// The order is the preference when one folder holds several formats. find() also relies on each
// extension being four characters long.
constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};
constexpr const char* kFallbackTheme = "hicolor";

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

using Groups = std::map<std::string, std::map<std::string, std::string>>;

// Absent when the file can't be opened. A group that appears twice is continued, and the first
// value of a repeated key wins.
std::optional<Groups> readIni(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Groups groups;
    // Points into groups; inserting into a std::map doesn't move its elements, so it stays valid
    // as groups are added.
    std::map<std::string, std::string>* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The first and last characters differ, so the line has at least two and size() - 2 can't
        // wrap.
        if (line.front() == '[' && line.back() == ']') {
            current = &groups[line.substr(1, line.size() - 2)];
            continue;
        }
        const auto eq = line.find('=');
        if (current && eq != std::string::npos)
            current->try_emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return groups;
}

int toInt(const std::map<std::string, std::string>& keys, const char* key, int fallback) {
    auto it = keys.find(key);
    if (it == keys.end()) return fallback;
    // std::stoi throws when there is no number or it is out of range, and both give the fallback.
    // It stops at the first character that isn't a digit, so "48px" reads as 48.
    try {
        return std::stoi(it->second);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

IconLookup::IconLookup(std::vector<std::string> baseDirs, std::vector<std::string> pixmapDirs,
                       std::string themeName)
    : baseDirs_(std::move(baseDirs)),
      pixmapDirs_(std::move(pixmapDirs)),
      themeName_(std::move(themeName)) {}

// Lists a folder once and answers from that set from then on, which replaces a file system call
// for every theme folder, base and extension tried. A folder that is missing or can't be read is
// remembered as empty.
bool IconLookup::fileIn(const std::string& dir, const std::string& file) {
    auto it = listings_.find(dir);
    if (it == listings_.end()) {
        std::set<std::string> names;
        std::error_code ec;
        // The error_code forms don't throw; an error ends the loop and keeps the names read so
        // far.
        for (std::filesystem::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec))
            names.insert(d->path().filename().string());
        it = listings_.emplace(dir, std::move(names)).first;
    }
    return it->second.count(file) != 0;
}

// Loads and caches a theme's description. A theme without an index.theme in any base is cached
// too, with found false, so the bases aren't searched for it again.
const IconLookup::Theme& IconLookup::theme(const std::string& name) {
    auto it = themes_.find(name);
    if (it != themes_.end()) return it->second;
    Theme t;
    // The first index.theme found describes the theme; its folders may be spread over every base.
    for (const auto& base : baseDirs_) {
        auto groups = readIni(base + "/" + name + "/index.theme");
        if (!groups) continue;
        // operator[] creates an empty group when the file lacks one; the theme then counts as
        // found but has no folders or parents.
        auto& head = (*groups)["Icon Theme"];
        t.found = true;
        t.inherits = splitComma(head["Inherits"]);
        for (const auto& dirName : splitComma(head["Directories"])) {
            auto g = groups->find(dirName);
            // A folder that is listed but has no group of its own has no known size and is left
            // out.
            if (g == groups->end()) continue;
            Dir d;
            d.name = dirName;
            // Read before the limits, because it is their default: Size=48 alone gives MinSize and
            // MaxSize 48 as well.
            d.size = toInt(g->second, "Size", 0);
            d.minSize = toInt(g->second, "MinSize", d.size);
            d.maxSize = toInt(g->second, "MaxSize", d.size);
            d.threshold = toInt(g->second, "Threshold", 2);
            d.scale = toInt(g->second, "Scale", 1);
            auto type = g->second.find("Type");
            const std::string typeName = type == g->second.end() ? "Threshold" : type->second;
            d.type = typeName == "Fixed"      ? DirType::fixed
                     : typeName == "Scalable" ? DirType::scalable
                                              : DirType::threshold;
            // A missing, unreadable or non-positive Size ends up here and drops the folder.
            if (d.size > 0) t.dirs.push_back(std::move(d));
        }
        break;
    }
    return themes_.emplace(name, std::move(t)).first->second;
}

// Makes two passes over the theme's folders. The first returns at once on a folder meant for this
// size; the second takes the existing file whose folder is nearest in size. Absent only when no
// folder of the theme has the icon.
std::optional<std::string> IconLookup::lookupIn(const std::string& themeName,
                                                const std::string& icon, int size) {
    const Theme& t = theme(themeName);
    if (!t.found) return std::nullopt;
    auto matches = [&](const Dir& d) {
        if (d.scale != 1) return false;
        switch (d.type) {
            case DirType::fixed:
                return d.size == size;
            case DirType::scalable:
                return d.minSize <= size && size <= d.maxSize;
            case DirType::threshold:
                // With Size 48 and the default threshold of 2, sizes 46 to 50 match.
                return d.size - d.threshold <= size && size <= d.size + d.threshold;
        }
        return false;
    };
    auto distance = [&](const Dir& d) {
        const int s = size;
        switch (d.type) {
            case DirType::fixed:
                // Here the scale counts, unlike in the exact pass, which skips scaled folders: for
                // 48 pixels a folder of size 24 at scale 2 has distance 0, one of size 64 at scale
                // 1 has 16.
                return std::abs(d.size * d.scale - s);
            case DirType::scalable:
                if (s < d.minSize * d.scale) return d.minSize * d.scale - s;
                if (s > d.maxSize * d.scale) return s - d.maxSize * d.scale;
                return 0;
            case DirType::threshold:
                if (s < (d.size - d.threshold) * d.scale) return d.minSize * d.scale - s;
                if (s > (d.size + d.threshold) * d.scale) return s - d.maxSize * d.scale;
                return 0;
        }
        return INT_MAX;
    };
    for (const Dir& d : t.dirs) {
        if (!matches(d)) continue;
        for (const auto& base : baseDirs_) {
            const std::string dir = base + "/" + themeName + "/" + d.name;
            for (const char* ext : kExtensions)
                if (fileIn(dir, icon + ext)) return dir + "/" + icon + ext;
        }
    }
    std::optional<std::string> closest;
    int best = INT_MAX;
    for (const Dir& d : t.dirs) {
        const int dist = std::abs(distance(d));
        // Checked before any listing is read, so folders that can't improve the result cost
        // nothing. On a tie the folder listed first in the theme stays.
        if (dist >= best) continue;
        for (const auto& base : baseDirs_) {
            const std::string dir = base + "/" + themeName + "/" + d.name;
            for (const char* ext : kExtensions) {
                if (dist < best && fileIn(dir, icon + ext)) {
                    closest = dir + "/" + icon + ext;
                    // From here dist < best is false, so the rest of both inner loops finds
                    // nothing more for this folder.
                    best = dist;
                }
            }
        }
    }
    return closest;
}

std::optional<std::string> IconLookup::find(const std::string& iconName, int size) {
    if (iconName.empty()) return std::nullopt;
    // An absolute path skips the themes and is returned as it is, provided it names a regular
    // file.
    if (iconName.front() == '/') {
        std::error_code ec;
        if (std::filesystem::is_regular_file(iconName, ec)) return iconName;
        return std::nullopt;
    }
    if (iconName.find('/') != std::string::npos) return std::nullopt;
    // Some entries name the file rather than the icon.
    std::string name = iconName;
    for (const char* ext : kExtensions)
        if (name.size() > std::strlen(ext) && name.ends_with(ext)) name.resize(name.size() - 4);

    // The theme, then what it inherits depth first, then hicolor.
    std::vector<std::string> order;
    std::set<std::string> seen;
    auto visit = [&](auto&& self, const std::string& t) -> void {
        // Each theme is visited once, which also ends the recursion when themes inherit each other
        // in a circle.
        if (!seen.insert(t).second) return;
        order.push_back(t);
        // The loop keeps a reference into themes_ while the recursion loads more themes, so that
        // container must not move its elements on insertion.
        for (const auto& parent : theme(t).inherits) self(self, parent);
    };
    if (!themeName_.empty()) visit(visit, themeName_);
    visit(visit, kFallbackTheme);
    for (const auto& t : order)
        if (auto found = lookupIn(t, name, size)) return found;

    for (const auto& dir : pixmapDirs_)
        for (const char* ext : kExtensions)
            if (fileIn(dir, name + ext)) return dir + "/" + name + ext;
    return std::nullopt;
}

// Always gives a size by size picture: the image is fitted with its proportions kept and centred
// on a transparent canvas. At size 48 a 64x32 image becomes 48x24 and is drawn 12 pixels down.
// Absent for a null image, a size of zero or less, or a failed encoding.
std::optional<Bytes> iconPNG(const QImage& image, int size) {
    if (image.isNull() || size <= 0) return std::nullopt;
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        const QImage scaled =
            image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The inner block ends the painter before the canvas is saved below.
        QPainter painter(&canvas);
        painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !canvas.save(&buffer, "PNG")) return std::nullopt;
    return Bytes(png.begin(), png.end());
}

std::optional<Bytes> iconFilePNG(const std::string& path, int size) {
    const QString file = QString::fromStdString(path);
    if (file.endsWith(".svg", Qt::CaseInsensitive) || file.endsWith(".svgz", Qt::CaseInsensitive)) {
        // Vector files are rendered straight at the target size, which stays sharp where scaling a
        // finished bitmap would blur.
        QSvgRenderer renderer(file);
        if (!renderer.isValid() || size <= 0) return std::nullopt;
        QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QSizeF box = renderer.defaultSize();
            // A file that gives no usable size of its own is drawn as a square filling the canvas.
            if (box.isEmpty()) box = QSizeF(size, size);
            box.scale(size, size, Qt::KeepAspectRatio);
            QPainter painter(&canvas);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF((size - box.width()) / 2, (size - box.height()) / 2,
                                             box.width(), box.height()));
        }
        // The canvas already has the target size, so this step in effect only encodes it.
        return iconPNG(canvas, size);
    }
    QImageReader reader(file);
    // Large images are read scaled down, not decoded whole.
    const QSize full = reader.size();
    // At size 48 the limit is 192 pixels: a 1024x512 image is read at 96x48, and iconPNG brings it
    // smoothly to 48x24. Reading at twice the size leaves detail for that last step. When the size
    // isn't known beforehand, the image is read whole.
    if (full.isValid() && (full.width() > 4 * size || full.height() > 4 * size))
        reader.setScaledSize(full.scaled(2 * size, 2 * size, Qt::KeepAspectRatio));
    // A failed read gives a null image, which iconPNG turns into an absent result.
    return iconPNG(reader.read(), size);
}

}  // namespace kv::desktop
