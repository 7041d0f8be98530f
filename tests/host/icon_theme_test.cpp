/*
 * Builds a small tree of icon themes in a temporary directory and checks which file a lookup by
 * name and size returns. The fixture writes the index files and placeholder icons first; the test
 * then runs a table of names through one IconLookup. Some names sit in several places, so that the
 * result shows which place wins.
 */
#include "host/icon_theme.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kv::desktop {
namespace {

class IconLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "Tema" inherits "Base"; hicolor comes last whatever the themes say.
        theme("Tema", "Inherits=Base\nDirectories=16x16/apps,128x128/apps\n",
              "[16x16/apps]\nSize=16\nType=Fixed\n[128x128/apps]\nSize=128\nType=Fixed\n");
        // Base gives its directory no Type, which the icon theme standard reads as Threshold.
        theme("Base", "Directories=48x48/apps\n", "[48x48/apps]\nSize=48\n");
        theme("hicolor", "Directories=48x48/apps,scalable/apps\n",
              "[48x48/apps]\nSize=48\n[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\n"
              "Type=Scalable\n");
        touch("icons/Base/48x48/apps/inherited.png");
        touch("icons/hicolor/48x48/apps/inherited.png");
        touch("icons/Tema/16x16/apps/sized.png");
        touch("icons/Tema/128x128/apps/sized.png");
        touch("icons/hicolor/48x48/apps/sized.png");  // the theme holds it: hicolor is not asked
        touch("icons/hicolor/scalable/apps/vector.svg");
        touch("icons/hicolor/48x48/apps/both.png");
        touch("icons/hicolor/48x48/apps/both.svg");
        touch("pixmaps/old.xpm");
    }

    void theme(const QString& name, const std::string& head, const std::string& dirs) {
        write("icons/" + name + "/index.theme",
              "[Icon Theme]\nName=" + name.toStdString() + "\n" + head + "\n" + dirs);
    }
    void touch(const QString& relative) { write(relative, "x"); }
    void write(const QString& relative, const std::string& contents) {
        // QFile::open does not create missing directories, so the parent path is made first.
        QDir(dir.path()).mkpath(QFileInfo(dir.filePath(relative)).path());
        QFile f(dir.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(contents.data(), static_cast<qint64>(contents.size()));
    }
    std::string path(const QString& relative) { return dir.filePath(relative).toStdString(); }

    QTemporaryDir dir;
};

TEST_F(IconLookupTest, FollowsTheThemeChainThenHicolorThenPixmaps) {
    // The first icon root does not exist, so the lookup has to pass over it and go on to the
    // second.
    IconLookup lookup({path("missing"), path("icons")}, {path("pixmaps")}, "Tema");
    struct Case {
        std::string icon;
        int size;
        std::optional<std::string> file;
    };
    // At size 100 the 128 directory is 28 off and the 16 one is 84 off, so the larger wins. The
    // vector icon fits 48 because its directory covers 8 to 512. The name with ../ points towards
    // a file that exists, yet it must find nothing.
    const Case cases[] = {
        {"inherited", 48, path("icons/Base/48x48/apps/inherited.png")},
        {"sized", 48, path("icons/Tema/16x16/apps/sized.png")},  // nearest: 32 off, not 80
        {"sized", 100, path("icons/Tema/128x128/apps/sized.png")},
        {"vector", 48, path("icons/hicolor/scalable/apps/vector.svg")},
        {"both", 48, path("icons/hicolor/48x48/apps/both.png")},      // PNG before SVG
        {"both.svg", 48, path("icons/hicolor/48x48/apps/both.png")},  // an extension is ignored
        {"old", 48, path("pixmaps/old.xpm")},
        {path("pixmaps/old.xpm"), 48, path("pixmaps/old.xpm")},  // absolute: as it is
        {path("pixmaps/none.png"), 48, std::nullopt},
        {"../pixmaps/old", 48, std::nullopt},
        {"nowhere", 48, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup.find(c.icon, c.size), c.file) << c.icon;
}

}  // namespace
}  // namespace kv::desktop
