/*
 * Builds a small tree of desktop entries and icons in a temporary folder and describes it as a
 * CatalogEnvironment, so that a catalog reads these files and not the machine's own. The
 * constructor writes the whole tree, one entry for each reason to show, hide or match an
 * application. Tests may add or replace entries through entry() before the catalog reads them. The
 * tree is deleted with the fixture, so its paths are good only while the fixture lives.
 */
#pragma once

// A throw-away XDG data tree of desktop entries and hicolor icons for the catalog tests.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <string>

#include "host/app_catalog.h"

namespace kv::test {

class CatalogFixture {
public:
    CatalogFixture() {
        // The folders come first, because opening a QFile for writing creates the file but not its
        // folder.
        QDir(root()).mkpath("home/.local/share/applications");
        QDir(root()).mkpath("share/applications/sub");
        QDir(root()).mkpath("share/icons/hicolor/48x48/apps");
        QDir(root()).mkpath("share/icons/hicolor/scalable/apps");
        QDir(root()).mkpath("pixmaps");
        QDir(root()).mkpath("out");

        // The index tells an icon lookup which sizes each folder serves: 48 for the PNG, anything
        // from 8 to 512 for the SVG.
        write("share/icons/hicolor/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n\n"
              "[48x48/apps]\nSize=48\nType=Threshold\n\n"
              "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        QImage red(48, 48, QImage::Format_ARGB32);
        red.fill(Qt::red);
        red.save(path("share/icons/hicolor/48x48/apps/org.example.editor.png"), "PNG");
        write("share/icons/hicolor/scalable/apps/org.example.vector.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
              "<rect x='0' y='0' width='16' height='16' fill='#0000ff'/></svg>");

        entry("share", "org.example.Editor",
              "Name=Text Editor\nName[it]=Editor di testo\nIcon=org.example.editor\n"
              "Exec=true %U\nStartupWMClass=KvEditor\n");
        entry("share", "org.example.Vector", "Name=Vettori\nIcon=org.example.vector\nExec=true\n");
        entry("share", "org.example.Sleeper", "Name=dormiglione\nExec=sleep 1\n");
        entry("share", "org.example.NoIcon", "Name=Senza icona\nIcon=no-such-icon\nExec=true\n");
        entry("share", "org.example.Hidden", "Name=Nascosta\nNoDisplay=true\nExec=true\n");
        entry("share", "org.example.Missing",
              "Name=Mancante\nTryExec=/nonexistent/kv-program\nExec=true\n");
        entry("share", "org.example.Kde", "Name=Solo KDE\nOnlyShowIn=KDE;\nExec=true\n");
        entry("share", "org.example.Masked", "Name=Mascherata\nExec=true\n");
        // The same id in the user's folder, which dataDirs puts first, so its Hidden key masks the
        // visible entry in share.
        entry("home/.local/share", "org.example.Masked", "Name=Mascherata\nHidden=true\n");
        // The subfolder becomes part of the id, giving sub-org.example.Nested.
        entry("share", "sub/org.example.Nested", "Name=Annidata\nExec=true\n");
        // The launch target: the test window writes its arguments; a shell would touch a file.
        entry("share", "org.example.Window",
              "Name=Finestra\nIcon=org.example.vector\nStartupWMClass=KvTestWindow\n"
              "Exec=" +
                  std::string(KV_TEST_WINDOW) + " --args-out " + argsFile() +
                  " \"two words\" ; touch " + markerFile() + " %F\n");
    }

    QString root() const { return dir_.path(); }
    QString path(const QString& relative) const { return dir_.filePath(relative); }
    std::string argsFile() const { return path("out/args.txt").toStdString(); }
    std::string markerFile() const { return path("out/marker").toStdString(); }

    // Truncating lets a second write to the same path replace the file.
    void write(const QString& relative, const std::string& contents) const {
        QFile f(path(relative));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(contents.data(), static_cast<qint64>(contents.size()));
    }

    // The keys are appended as they are, so each needs its own line break. The id may hold a
    // subfolder, but that folder must exist already.
    void entry(const QString& dataDir, const QString& id, const std::string& keys) const {
        write(dataDir + "/applications/" + id + ".desktop",
              "[Desktop Entry]\nType=Application\n" + keys);
    }

    CatalogEnvironment environment() const {
        CatalogEnvironment env;
        env.dataDirs = {path("home/.local/share").toStdString(), path("share").toStdString()};
        env.iconBaseDirs = {path("home/.icons").toStdString(),
                            path("home/.local/share/icons").toStdString(),
                            path("share/icons").toStdString()};
        env.pixmapDirs = {path("pixmaps").toStdString()};
        env.currentDesktops = {"GNOME"};
        env.locales = desktop::localeVariants("it_IT.UTF-8");
        // No such theme exists here, so icons can be found only through the hicolor fallback.
        env.iconTheme = "NoSuchTheme";
        return env;
    }

private:
    QTemporaryDir dir_;
};

}  // namespace kv::test
