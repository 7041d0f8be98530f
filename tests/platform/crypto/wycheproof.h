#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vectors.h"

namespace kv::test {

// What our wrapper did with one Wycheproof case.
enum class Outcome {
    accepted,     // produced the expected output / verified
    rejected,     // refused (false / nullopt / empty)
    wrongAnswer,  // produced an output that disagrees with the file: a failure whatever the result
    skipped,      // outside what the wrapper supports (counted, not judged)
};

struct WycheproofRun {
    int run = 0, skipped = 0;
    std::vector<std::string> failures;
};

// Runs check(group, test) over every case of a file. "valid" cases must be accepted, "invalid"
// ones rejected; "acceptable" ones may go either way.
template <typename Check>
WycheproofRun runWycheproof(const json::Json& file, Check check) {
    WycheproofRun r;
    for (const auto& group : file.at("testGroups")) {
        for (const auto& t : group.at("tests")) {
            const Outcome o = check(group, t);
            if (o == Outcome::skipped) {
                ++r.skipped;
                continue;
            }
            ++r.run;
            const std::string result = t.at("result");
            const bool bad = o == Outcome::wrongAnswer ||
                             (result == "valid" && o != Outcome::accepted) ||
                             (result == "invalid" && o != Outcome::rejected);
            if (bad) {
                static const char* kNames[] = {"accepted", "rejected", "wrong answer", "skipped"};
                r.failures.push_back("tcId " + std::to_string(t.at("tcId").get<int>()) + " [" +
                                     result + "] " + t.value("comment", std::string()) + ": " +
                                     kNames[static_cast<int>(o)]);
            }
        }
    }
    return r;
}

inline std::string describe(const WycheproofRun& r) {
    std::string s = std::to_string(r.failures.size()) + " failing case(s):";
    for (const auto& f : r.failures) s += "\n  " + f;
    return s;
}

// Every case was either judged or deliberately skipped, and none failed.
inline void expectClean(const json::Json& file, const WycheproofRun& r) {
    EXPECT_GT(r.run, 0);
    if (file.contains("numberOfTests")) {
        EXPECT_EQ(r.run + r.skipped, file.at("numberOfTests").get<int>());
    }
    EXPECT_TRUE(r.failures.empty()) << describe(r);
}

inline Bytes hexField(const json::Json& obj, const char* key) {
    return obj.contains(key) ? hex(obj.at(key).get<std::string>()) : Bytes{};
}

}  // namespace kv::test
