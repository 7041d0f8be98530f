/*
 * Runs the installer's path from a downloaded archive to a staged bundle on real files, with real
 * keys and signatures, in a temporary folder. The fixture installs a signed build 41; release or
 * hostile then makes an archive, downloaded describes it as a feed would, and prepare runs the
 * installer synchronously and gathers its log. The tests compare the error kind and the log lines,
 * whose wording is thus part of what they fix, and expectUntouched checks that the installed copy
 * survived. Because the log callback runs between the installer's steps, a test can set onLog
 * before prepare to swap a file or raise a stop at a known point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "release_fixture.h"
#include "support/virtual_scheduler.h"
#include "updater/bundle.h"
#include "updater/update_installer.h"
#include "updater/update_verifier.h"

namespace kv::updater {
namespace {

using namespace test;
using Kind = UpdateError::Kind;

// Rewrites a release archive with python3's tarfile: every member kept, then the case's one.
const char* kHostile = R"PY(
import io, sys, tarfile
src, out, case, outside = sys.argv[1:5]
mode = {"gzip": "w:gz", "plain": "w"}.get(case, "w:xz")
with tarfile.open(src, "r:xz") as a, tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as b:
    def add(name, data=b"pwned", **kw):
        info = tarfile.TarInfo(name)
        for k, v in kw.items():
            setattr(info, k, v)
        if info.type == tarfile.REGTYPE:
            info.size = len(data)
            b.addfile(info, io.BytesIO(data))
        else:
            b.addfile(info)
    for m in a.getmembers():
        if case == "setuid" and m.name == "Korvaline.app/bin/korvaline":
            m.mode |= 0o4000
        if case == "rootmode" and m.name == "Korvaline.app":
            m.mode = 0o777
        b.addfile(m, a.extractfile(m) if m.isfile() else None)
    if case == "absolute":
        add(outside + "/canary")
    elif case == "dotdot":
        add("Korvaline.app/../../outside/canary")
    elif case == "link-out":
        add("Korvaline.app/esc", type=tarfile.SYMTYPE, linkname="../../outside")
        add("Korvaline.app/esc/canary")
    elif case == "below-link":
        add("Korvaline.app/esc", type=tarfile.SYMTYPE, linkname="resources")
        add("Korvaline.app/esc/canary")
    elif case == "hardlink":
        add("Korvaline.app/hl", type=tarfile.LNKTYPE, linkname="Korvaline.app/bin/korvaline")
    elif case == "device":
        add("Korvaline.app/dev", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
    elif case == "extra":
        add("Korvaline.app/bin/extra")
    elif case == "twice":
        add("Korvaline.app/bin/korvaline", b"#!/bin/sh\necho other\n", mode=0o755)
    elif case == "link-chain":
        add("Korvaline.app/a", type=tarfile.DIRTYPE, mode=0o755)
        add("Korvaline.app/a/b", type=tarfile.SYMTYPE, linkname="..")
        add("Korvaline.app/c", type=tarfile.SYMTYPE, linkname="a/b/..")
    elif case == "long-names":
        for i in range(300):
            add("Korvaline.app/" + "n" * 5000 + str(i), b"")
    elif case == "big":
        add("Korvaline.app/bin/big", bytes(8 << 20))
    elif case == "bomb":
        # A header that announces 3 GiB, and only a little of it: the header alone must do.
        info = tarfile.TarInfo("Korvaline.app/bin/bomb")
        info.size = 3 << 30
        b.fileobj.write(info.tobuf(b.format, b.encoding, b.errors))
        b.fileobj.write(bytes(1 << 16))
)PY";

// GoogleTest builds a new fixture for each test, so the folders, the key and the log start afresh;
// within one test they are shared by the calls to prepare.
class StagingTest : public ::testing::Test {
  protected:
    // The installed copy is signed with the same key as the releases and has build 41, so that an
    // ordinary release 42 passes both the signature and the newer-build rule.
    void SetUp() override {
        for (const char* d : {"installed", "outside", "src", "dl", "work"})
            fs::create_directories(tmp.path() / d);
        target = makeBundle(tmp.path() / "installed" / "Korvaline.app", "41");
        signBundle(target, key);
        writeText(tmp.path() / "outside" / "canary", "canary");
    }

    // The release archive of `build`, as the pack script makes it.
    fs::path release(const std::string& build, const fs::path& signer, bool sign = true) {
        // The counter goes up on each call, giving separate source and output folders even for the
        // same build. packBundle returns an archive it finds in the output folder, so sharing one
        // could hand back an earlier release.
        const auto src = tmp.path() / ("src-" + build + std::to_string(++count));
        auto bundle = makeBundle(src / "Korvaline.app", build);
        if (!sign) {
            const auto out = tmp.path() / ("unsigned-" + std::to_string(count) + ".tar.xz");
            // Plain tar goes round the pack script, so the bundle is never signed and carries no
            // manifest.
            run("tar -C " + shellQuote(src.string()) + " -cJf " + shellQuote(out.string()) +
                " Korvaline.app");
            return out;
        }
        const auto out = tmp.path() / ("out-" + std::to_string(count));
        return packBundle(bundle, signer, out);
    }

    // Kinds are passed to the script as bare words, so they must need no shell quoting; an unknown
    // kind would just copy the members. The output is named .tar.xz even for the gzip and plain
    // kinds, where the content is something else.
    fs::path hostile(const std::string& kind) {
        const auto out = tmp.path() / ("hostile-" + kind + ".tar.xz");
        // The signed release is made once per test and reused. Its bundle and manifest are valid,
        // so a refusal comes from what the script changed.
        if (base.empty()) base = release("42", key);
        python(kHostile, shellQuote(base.string()) + " " + shellQuote(out.string()) + " " + kind +
                             " " + shellQuote((tmp.path() / "outside").string()));
        return out;
    }

    // Size and digest are measured on the archive itself, altered or not, so the first checks pass
    // and the later ones are reached. A test that wants a mismatch changes the returned value
    // afterwards. The archive must exist, because file_size throws otherwise.
    Prepared downloaded(const fs::path& archive, std::int64_t build = 42) {
        Prepared p;
        p.release.version = "2.42";
        p.release.build = build;
        p.release.size = static_cast<std::int64_t>(fs::file_size(archive));
        p.release.sha256 = run("sha256sum " + shellQuote(archive.string()) + " | cut -c1-64");
        p.release.sha256.pop_back();  // the line break
        p.archive = archive;
        p.workDir = tmp.path() / "work";
        return p;
    }

    // The log is emptied first, so the assertions see the lines of the latest call. onLog is not
    // reset and stays in force for later calls. Without a target the installer is told that there
    // is no place it may write to.
    Result<Prepared, UpdateError> prepare(const Prepared& p, bool withTarget = true,
                                          const StagingOptions& options = {}) {
        lines.clear();
        return UpdateInstaller::prepareNow(
            p, team, "it.korvaline.remote",
            withTarget ? std::optional<fs::path>(target) : std::nullopt,
            [this](const std::string& line) {
                // The line is stored before the hook runs, so a hook that raises a stop still
                // finds its own line as the last one.
                lines.push_back(line);
                if (onLog) onLog(line);
            },
            options);
    }

    // Nothing but the installed copy beside it, the canary as it was, the copy still build 41.
    void expectUntouched() {
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(tmp.path() / "installed"))
            beside.push_back(e.path().filename().string());
        // This list catches a staging folder left behind, and also a member that climbed out of
        // it, since staging takes place beside the installed copy.
        EXPECT_EQ(beside, std::vector<std::string>{"Korvaline.app"});
        EXPECT_EQ(readText(tmp.path() / "outside" / "canary"), "canary");
        EXPECT_EQ(fs::directory_iterator(tmp.path() / "outside")->path().filename(), "canary");
        // Verifying against the manifest covers the contents of the bundle as well as its build,
        // which a look at Info.json would not.
        EXPECT_TRUE(UpdateVerifier::verify(target, team, "it.korvaline.remote", 41));
    }

    std::string joined() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }

    TempFolder tmp;
    // Members are initialized in the order they are declared: the key needs the folder, and team
    // needs the key. Reordering them would use a member before it exists.
    fs::path key = makeKey(tmp.path() / "key.pem");
    std::string team = publicHex(key);
    fs::path target;
    fs::path base;  // the signed release 42 the hostile archives start from
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onLog;
    int count = 0;
};

TEST_F(StagingTest, AReleaseIsCheckedAndStagedBesideTheInstalledCopy) {
    auto p = downloaded(release("42", key));
    // With blanks, tabs and upper case around the digest, the comparison with the archive must
    // normalize the published value just as the feed's own check does.
    p.release.sha256 = " \t" + p.release.sha256 + "\t ";
    for (auto& c : p.release.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = prepare(p);
    ASSERT_TRUE(r) << r.error().text() << joined();
    ASSERT_TRUE(r->stagingDir && r->stagedApp);
    // Being in the same folder normally means being on the same file system, which a rename from
    // one to the other requires.
    EXPECT_EQ(r->stagingDir->parent_path(), target.parent_path());
    EXPECT_EQ(*r->stagedApp, *r->stagingDir / "Korvaline.app");
    // While it is being filled, the staging folder can be entered by its owner alone.
    EXPECT_EQ(fs::status(*r->stagingDir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(UpdateVerifier::verify(*r->stagedApp, team, "it.korvaline.remote", 42));
    EXPECT_EQ(fs::status(*r->stagedApp / "bin" / "korvaline").permissions() & fs::perms::all,
              fs::perms(0755));
    // The link must keep its relative text; one rewritten to an absolute path would point into the
    // staging folder.
    EXPECT_EQ(fs::read_symlink(*r->stagedApp / "resources" / "current.svg"), "icons/icon.svg");
    ASSERT_EQ(lines.size(), 3u) << joined();
    EXPECT_EQ(lines[0], "sha256 verificato");
    EXPECT_EQ(lines[1], "firma di rilascio (chiave " + team + ") verificata");
    EXPECT_EQ(lines[2], "nuova versione pronta in " + r->stagedApp->string());
    // The installed copy is not touched before the swap.
    EXPECT_TRUE(UpdateVerifier::verify(target, team, "it.korvaline.remote", 41));
    UpdateInstaller::discard(*r);
    // discard leaves the paths in r as they were, which is why they can still be looked up here
    // and discarded a second time.
    EXPECT_FALSE(fs::exists(*r->stagingDir));
    EXPECT_FALSE(fs::exists(p.workDir));
    UpdateInstaller::discard(*r);  // already gone: nothing to report
}

TEST_F(StagingTest, TheStagedBundleFolderIsNeverOpenToOthers) {
    // The bundle folder's own mode is no part of the signed list: a repacked archive can say 0777.
    auto r = prepare(downloaded(hostile("rootmode")));
    ASSERT_TRUE(r) << joined();
    // The release is accepted, since its manifest still holds, and the folder gets 0755 instead of
    // the mode the archive gives.
    EXPECT_EQ(fs::status(*r->stagedApp).permissions(), fs::perms(0755));
}

TEST_F(StagingTest, WithoutAWritablePlaceTheReleaseIsOnlyChecked) {
    auto r = prepare(downloaded(release("42", key)), false);
    ASSERT_TRUE(r) << joined();
    EXPECT_FALSE(r->stagedApp);
    EXPECT_FALSE(r->stagingDir);
    EXPECT_EQ(lines.back(), "posizione non scrivibile: installazione manuale");
    expectUntouched();

    // (root may write anywhere)
    if (::geteuid() != 0) {
        ::chmod((tmp.path() / "installed").c_str(), 0555);
        // The folder around the bundle is what has to be writable, since a replacement is put in
        // there. Its mode is restored right after, because the next checks need a writable place.
        EXPECT_FALSE(UpdateInstaller::installTargetFor(target));
        ::chmod((tmp.path() / "installed").c_str(), 0755);
    }
    // The answer is the resolved path, so a temporary folder reached through a link still compares
    // equal. The folder below is writable but is no bundle, and so is no target.
    EXPECT_EQ(UpdateInstaller::installTargetFor(target), fs::canonical(target));
    EXPECT_FALSE(UpdateInstaller::installTargetFor(tmp.path() / "outside"));
    // A build-tree run has no bundle to replace.
    EXPECT_FALSE(UpdateInstaller::installTarget());
}

TEST_F(StagingTest, OnlyABuildAboveTheInstalledOneIsPrepared) {
    // Signed with the right key and exactly what the feed announced, but not newer.
    const std::string running = std::to_string(Bundle::main().buildNumber());
    // The equal build is refused like the lower one. Without a target the comparison falls back to
    // the build of the running program, so the third row announces that very number.
    const struct {
        std::string build;
        bool withTarget;
        std::string installed;
    } cases[] = {{"40", true, "41"}, {"41", true, "41"}, {running, false, running}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        auto r = prepare(downloaded(release(c.build, key), std::stoll(c.build)), c.withTarget);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::invalidFeed);
        // This is the whole log: the refusal comes before the digest is computed, as "sha256
        // verificato" is missing.
        EXPECT_EQ(lines,
                  std::vector<std::string>{"build " + c.build +
                                           " non successiva alla build installata " + c.installed});
        expectUntouched();
    }
}

// Awaits a task and stores its result in *out, so a test outside any coroutine can see whether the
// task has finished and what it gave. The task is taken by value so that the coroutine keeps it
// alive while suspended, and out must outlive the coroutine.
template <class R>
QCoro::Task<> into(QCoro::Task<R> task, std::optional<R>* out) {
    out->emplace(co_await std::move(task));
}

TEST_F(StagingTest, PreparingRunsOnItsOwnQueueAndAnswersOnTheMainOne) {
    kv::test::VirtualScheduler scheduler;
    std::optional<Result<Prepared, UpdateError>> out;
    std::vector<std::string> logged;
    auto task = into(UpdateInstaller::prepare(&scheduler, downloaded(release("42", key)), team,
                                              [&](const std::string& line) {
                                                  // The log callback is called from the installer's
                                                  // own queue, so a caller may not touch state that
                                                  // belongs to the main one without handing it over.
                                                  EXPECT_FALSE(scheduler.mainQueue().isCurrent());
                                                  logged.push_back(line);
                                              }),
                     &out);
    // The virtual scheduler runs nothing until told to, so an answer at this point would mean that
    // the work was done inside the call.
    EXPECT_FALSE(out);
    scheduler.runUntilIdle();
    ASSERT_TRUE(out);
    // A build-tree run has nothing to replace: checked, not staged.
    ASSERT_TRUE(*out) << out->error().text();
    EXPECT_FALSE((*out)->stagedApp);
    EXPECT_EQ(logged.back(), "posizione non scrivibile: installazione manuale");
}

TEST_F(StagingTest, ADownloadOfAnotherSizeOrDigestIsNotOpened) {
    const auto archive = release("42", key);
    auto p = downloaded(archive);
    // One byte more than the file has. The size is compared before the digest, so the log holds
    // the size line and nothing about sha256.
    p.release.size += 1;
    auto r = prepare(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::corruptDownload);
    EXPECT_EQ(lines, std::vector<std::string>{"dimensione " + std::to_string(p.release.size - 1) +
                                              " \u2260 " + std::to_string(p.release.size)});
    p = downloaded(archive);
    // A well-formed digest that is merely another one, so the comparison refuses it and not the
    // check of its shape.
    const std::string published(64, 'b');
    const std::string actual = p.release.sha256;
    p.release.sha256 = published;
    r = prepare(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::corruptDownload);
    EXPECT_EQ(lines, std::vector<std::string>{"sha256 " + actual + " \u2260 " + published});
    // A file that cannot be measured is reported with "?" as its size and counts as a corrupt
    // download, not as an error of its own kind.
    p.archive = tmp.path() / "missing.tar.xz";
    r = prepare(p);
    EXPECT_EQ(r.error().kind, Kind::corruptDownload);
    EXPECT_EQ(lines,
              std::vector<std::string>{"dimensione ? \u2260 " + std::to_string(p.release.size)});
    expectUntouched();
}

TEST_F(StagingTest, HostileOrTamperedArchivesChangeNothing) {
    const auto otherKey = makeKey(tmp.path() / "other.pem");
    struct Case {
        std::string name;
        // The archive is made when its row is reached, so a failure while making it is reported
        // under that row's name.
        std::function<fs::path()> make;
        // diskImage stands for an archive refused while its members are read, badSignature for a
        // bundle that reads well but does not match its manifest, key or build.
        Kind kind;
        std::string log;  // the last log line
        std::int64_t build = 42;
    };
    const auto outside = (tmp.path() / "outside").string();
    // In link-chain, a/b points to "..", which is Korvaline.app itself, so c with a/b/.. ends one
    // level above it, although the text alone reduces to a. The logged long name is cut to 200
    // characters: the 14 of "Korvaline.app/" and 186 times n. The bomb announces 3 GiB against a
    // limit of 2147483648 bytes, and its header is enough to refuse it.
    const Case cases[] = {
        {"absolute", [&] { return hostile("absolute"); }, Kind::diskImage,
         "voce rifiutata: " + outside + "/canary (percorso assoluto)"},
        {"dotdot", [&] { return hostile("dotdot"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/../../outside/canary (\".\" o \"..\" nel percorso)"},
        {"link out, then a file below it", [&] { return hostile("link-out"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/esc (collegamento verso l'esterno)"},
        {"link inside, then a file below it", [&] { return hostile("below-link"); },
         Kind::diskImage, "voce rifiutata: Korvaline.app/esc/canary (voce sotto un collegamento)"},
        {"hard link", [&] { return hostile("hardlink"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/hl (collegamento fisso)"},
        {"device", [&] { return hostile("device"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/dev (tipo non ammesso)"},
        {"setuid", [&] { return hostile("setuid"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/bin/korvaline (bit set-id)"},
        {"a member twice", [&] { return hostile("twice"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/bin/korvaline (voce ripetuta)"},
        {"a link that leaves through an earlier link", [&] { return hostile("link-chain"); },
         Kind::diskImage, "voce rifiutata: Korvaline.app/c (collegamento verso l'esterno)"},
        {"long names", [&] { return hostile("long-names"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/" + std::string(186, 'n') + "\u2026 (nome troppo lungo)"},
        {"3 GiB announced", [&] { return hostile("bomb"); }, Kind::diskImage,
         "voce rifiutata: Korvaline.app/bin/bomb (oltre il limite di 2147483648 byte)"},
        {"gzip", [&] { return hostile("gzip"); }, Kind::diskImage,
         "archivio illeggibile: Unrecognized archive format"},
        {"uncompressed", [&] { return hostile("plain"); }, Kind::diskImage,
         "l'archivio non è compresso con xz"},
        {"not an archive",
         [&] {
             writeText(tmp.path() / "junk.tar.xz", std::string(5000, 'j'));
             return tmp.path() / "junk.tar.xz";
         },
         Kind::diskImage, "archivio illeggibile: Unrecognized archive format"},
        {"extra file", [&] { return hostile("extra"); }, Kind::badSignature,
         "verifica del .app nell'archivio: firma non valida (non elencato nel manifesto: "
         "bin/extra)"},
        {"other key", [&] { return release("42", otherKey); }, Kind::badSignature,
         "verifica del .app nell'archivio: firma non valida (firmato con la chiave di un altro "
         "sviluppatore)"},
        {"build 41 announced as 42", [&] { return release("41", key); }, Kind::badSignature,
         "verifica del .app nell'archivio: build 41 \u2260 42"},
        {"no manifest", [&] { return release("42", key, false); }, Kind::badSignature,
         "verifica del .app nell'archivio: firma assente"},
        {"no bundle",
         [&] {
             // The folder lacks the .app ending. The archive itself is readable, so the refusal
             // comes after its members have been gone through.
             fs::create_directories(tmp.path() / "nobundle" / "Korvaline");
             run("tar -C " + shellQuote((tmp.path() / "nobundle").string()) + " -cJf " +
                 shellQuote((tmp.path() / "nobundle.tar.xz").string()) + " Korvaline");
             return tmp.path() / "nobundle.tar.xz";
         },
         Kind::diskImage, "nessun .app nell'archivio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = prepare(downloaded(c.make(), c.build));
        ASSERT_FALSE(r) << joined();
        EXPECT_EQ(r.error().kind, c.kind);
        ASSERT_FALSE(lines.empty());
        // Just the last line is compared, because the digest has already been confirmed in an
        // earlier one.
        EXPECT_EQ(lines.back(), c.log) << joined();
        expectUntouched();
    }
}

TEST_F(StagingTest, TheBoundsHoldBeforeTheManifestIsTrusted) {
    // One description serves all three rows. The archive lies outside the work folder, so clearing
    // that folder after a refusal does not take it away.
    const auto archive = downloaded(release("42", key));
    struct Case {
        std::string name;
        StagingOptions options;
        std::string log;
    };
    // The limits are set below what a good release needs, so that each one is met by an archive
    // with nothing else wrong. Info.json alone has 109 bytes, over the 100 allowed. For the names,
    // Korvaline.app and Korvaline.app/Info.json take 13 and 23 characters, 36 together, and the 17
    // of Korvaline.app/bin go past 40.
    StagingOptions entries, bytes, names;
    entries.maxEntries = 3;
    bytes.maxUnpackedBytes = 100;
    names.maxNamesTotal = 40;
    const Case cases[] = {
        {"entries", entries, "voce rifiutata: Korvaline.app/bin/korvaline (troppe voci)"},
        {"bytes", bytes, "voce rifiutata: Korvaline.app/Info.json (oltre il limite di 100 byte)"},
        {"names", names, "voce rifiutata: Korvaline.app/bin (nomi troppo lunghi nel complesso)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = prepare(archive, true, c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::diskImage);
        EXPECT_EQ(lines.back(), c.log) << joined();
        expectUntouched();
    }
}

TEST_F(StagingTest, AnArchiveSwappedAfterItsCheckWritesOnlyWhatTheManifestLists) {
    const auto archive = release("42", key);
    // Made in advance and with the same key, so during the run the swap is a single copy and the
    // added file is what differs from the manifest.
    const auto big = hostile("big");
    auto p = downloaded(archive);
    std::int64_t written = 0;
    StagingOptions counting;
    // Counts the bytes and passes them on to the real write, so unpacking works as usual.
    counting.write = [&](int fd, const void* data, std::size_t size) {
        written += static_cast<std::int64_t>(size);
        return ::write(fd, data, size);
    };
    // Between the reading pass and the unpacking the file becomes one with 8 MiB more.
    onLog = [&](const std::string& line) {
        // The signature line marks the end of the reading pass. A swap before it would be caught
        // by the digest or by the first check of the bundle, and the second pass would not be
        // tested.
        if (line.starts_with("firma di rilascio"))
            fs::copy_file(big, archive, fs::copy_options::overwrite_existing);
    };
    auto r = prepare(p, true, counting);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::badSignature);
    // The prefix "copia di staging" shows that the refusal came while unpacking, where members are
    // held against the manifest already verified.
    EXPECT_EQ(
        lines.back(),
        "copia di staging: voce rifiutata: Korvaline.app/bin/big (non elencato nel manifesto)");
    // The bundle's own files need a few KiB. A total under 64 KiB shows that the 8 MiB member was
    // turned away before its data was written.
    EXPECT_LT(written, 64 * 1024);
    expectUntouched();
}

TEST_F(StagingTest, AFullDiskIsReportedAsSuch) {
    struct Case {
        int error;
        Kind kind;
    };
    // A used-up quota counts as a full disk like ENOSPC, while another write error such as EIO is
    // reported as a bad staged copy.
    for (const Case c : {Case{ENOSPC, Kind::diskFull}, Case{EDQUOT, Kind::diskFull},
                         Case{EIO, Kind::badSignature}}) {
        SCOPED_TRACE(c.error);
        StagingOptions full;
        int calls = 0;
        full.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
            // The first two writes succeed, so the failure comes with part of the bundle on disk
            // and there is something to clean up.
            if (++calls > 2) {
                errno = c.error;
                return -1;
            }
            return ::write(fd, data, size);
        };
        auto r = prepare(downloaded(release("42", key)), true, full);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_THAT(lines.back(), testing::StartsWith("copia di staging: Korvaline.app/"));
        EXPECT_THAT(lines.back(), testing::EndsWith(std::strerror(c.error)));
        expectUntouched();
    }
    EXPECT_EQ(UpdateError::of(Kind::diskFull).text(),
              "Spazio su disco insufficiente per installare l'aggiornamento.");
}

TEST_F(StagingTest, AStopLeavesNoFoldersAndWritesNoMore) {
    const auto archive = release("42", key);
    // Two moments to stop at: after the digest, before the bundle has been checked, and after the
    // signature, just before anything is staged.
    for (const std::string at : {"sha256 verificato", "firma di rilascio"}) {
        SCOPED_TRACE(at);
        // The stopped run removes the work folder, so the second round has to create it again.
        fs::create_directories(tmp.path() / "work");
        // Here the archive lies inside the work folder, so removing that folder takes the download
        // with it.
        const auto inWork = tmp.path() / "work" / "Korvaline-42.tar.xz";
        fs::copy_file(archive, inWork, fs::copy_options::overwrite_existing);
        std::atomic<bool> stop = false;
        StagingOptions options;
        // The options hold a pointer, so the flag must live until prepare returns.
        options.stop = &stop;
        onLog = [&](const std::string& line) {
            if (line.starts_with(at)) stop = true;
        };
        auto r = prepare(downloaded(inWork), true, options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::cancelled);
        // No line follows the one that raised the stop, so the next step was not reported as done.
        EXPECT_TRUE(lines.back().starts_with(at)) << joined();
        EXPECT_FALSE(fs::exists(tmp.path() / "work"));
        expectUntouched();
    }
}

}  // namespace
}  // namespace kv::updater
