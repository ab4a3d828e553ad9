// Package verification against signatures that the minisign tool makes at test time: the minisign
// checks themselves and the signed-version rule, for legacy and prehashed signatures.

#include "src/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "src/updater/release.hpp"
#include "tests/updater/support.hpp"

namespace ombrix::updater {
namespace {

using updater_test::SigningKey;
using updater_test::TempDir;

// The fixture holds one trusted key, a second key that no update trusts, and helpers that alter a
// finished signature. Each altered signature differs from a good one in a single place, so a row's
// error can be traced to that change.
class Signatures : public ::testing::Test {
protected:
    // The update always carries the public key of `key`, whoever made the signature. Its default
    // version is the one that most rows sign, so a row changes only what it is about.
    PendingUpdate pending(std::string signature, std::string version = "2026.2.0") const {
        PendingUpdate update;
        update.version = std::move(version);
        update.signature = std::move(signature);
        update.pubkey = key.public_key();
        return update;
    }

    // The signature file with its trusted comment line replaced, signed again by nobody.
    static std::string with_comment(const std::string& signature, const std::string& comment) {
        auto file = base64::decode(signature).value();
        // The search includes the line break because "untrusted comment: " in the first line also
        // contains "trusted comment: ". The + 1 then steps over the break to the start of the
        // line.
        auto start = file.find("\ntrusted comment: ") + 1;
        auto end = file.find('\n', start);
        // Only this line changes. The signature that covers the comment stays as it was and no
        // longer fits.
        file.replace(start, end - start, "trusted comment: " + comment);
        return base64::encode(file);
    }

    // The signature file with its signature line's algorithm bytes replaced.
    static std::string with_algorithm(const std::string& signature, std::string_view algorithm) {
        auto file = base64::decode(signature).value();
        auto start = file.find('\n') + 1;
        auto end = file.find('\n', start);
        // The signature line is Base64 inside a file that is itself Base64, so two layers are
        // decoded here and both are put back below.
        auto line = base64::decode(file.substr(start, end - start)).value();
        // The algorithm takes the first two bytes. A replacement of two bytes keeps the line's
        // length, so only the algorithm is wrong.
        line.replace(0, 2, algorithm);
        file.replace(start, end - start, base64::encode(line));
        return base64::encode(file);
    }

    // Members are initialised in the order they are declared, so the folder has to stand before
    // the keys that are made in it.
    TempDir dir;
    SigningKey key{dir / "key"};
    SigningKey other{dir / "other"};
    std::string package = std::string("#!/bin/sh\necho installing\n") + std::string(3000, 'x');
};

TEST_F(Signatures, TheTamperTable) {
    const std::string good = key.sign(package, "timestamp:1\tversion:2026.2.0");
    std::string flipped = package;
    // The script's text takes 26 bytes, so byte 40 lies in the filler and turns from 'x' into 'y'.
    // The length stays the same.
    flipped[40] ^= 0x01;
    struct Case {
        std::string name;
        std::string data;
        PendingUpdate update;
        std::string error;  // empty: verifies
    };
    // The row with the changed comment names 2026.9.0 but expects the signature error, so the
    // comment has to be verified before its version is compared. A comment without a version
    // passes, a leading v is ignored, and build metadata counts as a difference. In "not base64!"
    // the space is symbol 32 at offset 3.
    const Case cases[] = {
        {"prehashed signature", package, pending(good), ""},
        {"legacy signature", package, pending(key.sign(package, "timestamp:1\tversion:2026.2.0", true)), ""},
        {"comment without a version", package, pending(key.sign(package, "timestamp:1\tfile:package")), ""},
        {"signed version with a v", package, pending(key.sign(package, "timestamp:1\tversion:v2026.2.0")), ""},
        {"first version field decides", package,
         pending(key.sign(package, "version:2026.2.0\tversion:2026.9.9")), ""},
        {"a flipped byte", flipped, pending(good), "The signature verification failed"},
        {"a flipped byte, legacy", flipped, pending(key.sign(package, "version:2026.2.0", true)),
         "The signature verification failed"},
        {"another key", package, pending(other.sign(package, "version:2026.2.0")),
         "The signature was created with a different key than the one provided"},
        {"a trusted comment changed after signing", package, pending(with_comment(good, "timestamp:1\tversion:2026.9.0")),
         "The signature verification failed"},
        {"a version mismatch", package, pending(key.sign(package, "timestamp:1\tversion:2026.3.0")),
         "The update was signed for version 2026.3.0 but the update endpoint announced version 2026.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"build metadata differs", package, pending(key.sign(package, "version:2026.2.0+b")),
         "The update was signed for version 2026.2.0+b but the update endpoint announced version 2026.2.0. The "
         "endpoint response may have been tampered with to force installing a different release."},
        {"a signed text that is no version", package, pending(key.sign(package, "version:latest")),
         "The update was signed for version latest but the update endpoint announced version 2026.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"an unknown algorithm", package, pending(with_algorithm(good, "Xy")),
         "This signature algorithm is not supported by this implementation"},
        {"a signature file without its lines", package, pending(base64::encode("untrusted comment: x\n")),
         "Invalid encoding in minisign data"},
        {"a signature that is not Base64", package, pending("not base64!"),
         "The signature could not be decoded: Invalid symbol 32, offset 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_update_package(c.data, c.update);
        // The error is read only when the expectation fails, since the macro evaluates what is
        // streamed into it only then.
        if (c.error.empty()) EXPECT_TRUE(verified) << verified.error();
        else EXPECT_EQ(verified ? std::string("(verified)") : verified.error(), c.error);
    }
}

TEST_F(Signatures, AnEmptyPackagedKeyVerifiesNothingAndSaysTheBuildHasNone) {
    // The signature is good for this package and version, so the refusal can come only from the
    // key that is emptied next.
    auto update = pending(key.sign(package, "version:2026.2.0"));
    update.pubkey = "";
    EXPECT_EQ(verify_update_package(package, update).error(),
              "This build has no update key, so it can't verify updates and refuses to download or install them.");
}

}  // namespace
}  // namespace ombrix::updater
