#pragma once

// What the update site sends (the feed) and what a release archive carries (its manifest and
// Info.json) is read by these parsers; any bytes may only give a value or nothing. The first
// byte picks the parser, the rest is the input.

#include <QUrl>

#include <cstdlib>
#include <string_view>

#include "updater/bundle.h"
#include "updater/manifest.h"
#include "updater/update_release.h"

namespace kv::test {

inline void fuzzUpdateParsers(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto feed = updater::decodeFeed(text);
            if (!feed) break;
            const bool accepted = updater::acceptsFeed(*feed, std::string("it.korvaline.remote"));
            if (accepted && !feed->latest.isValid()) std::abort();
            (void)feed->latest.localizedNotes({"pt-BR", "it"});
            (void)feed->latest.isSupportedBySystem({12, 0, 0});
            if (auto url =
                    feed->latest.downloadURL(QUrl("https://up.example/updates/linux.json"))) {
                if (url->scheme() != "https") std::abort();
            }
            break;
        }
        case 1: {
            auto manifest = updater::parseManifest(text);
            if (!manifest) break;
            if (manifest->publicKey.size() != 32) std::abort();
            for (const auto& [path, entry] : manifest->entries) {
                if (updater::pathProblem(path) || entry.mode > 0777) std::abort();
                if (entry.type == updater::EntryType::symlink &&
                    !updater::linkStaysInside(path, entry.target))
                    std::abort();
            }
            break;
        }
        case 2:
            (void)updater::parseBundleInfo(text);
            break;
        case 3: {
            // A link path and its target, split at the first NUL.
            const auto cut = text.find('\0');
            const auto path = text.substr(0, cut);
            const auto target = cut == text.npos ? std::string_view() : text.substr(cut + 1);
            if (updater::linkStaysInside(path, target) && (target.empty() || target.front() == '/'))
                std::abort();
            (void)updater::pathProblem(path);
            break;
        }
    }
}

}  // namespace kv::test
