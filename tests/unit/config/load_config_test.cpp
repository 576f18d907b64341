// Which file load_config reads, how reading fails, and the one line it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace brimwick {
namespace {

namespace fs = std::filesystem;

// A fresh directory made the working directory for one test; both are undone after.
class InTempDir : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, so `pattern` holds the created directory's name
    // afterwards; it needs a writable buffer, hence `data()` on a non-const string. A null return
    // is a fatal failure in SetUp, so the test body does not run.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brimwick-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        previous_ = fs::current_path();
        // Switching the working directory makes the default lookup of config.yaml and every
        // relative path in the tests land inside this fresh directory.
        fs::current_path(dir_);
    }
    // The working directory is restored first, then owner rights are added back, because some
    // tests strip read or search rights from the directory and remove_all could not then delete
    // its contents.
    void TearDown() override {
        fs::current_path(previous_);
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // Binary mode writes the bytes verbatim, so embedded NULs, CRLF and invalid UTF-8 reach the
    // file unchanged.
    static void write_file(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }

    // load_config with standard error captured.
    Result<RelayConfig, ContextError> load(const std::optional<std::string>& path) {
        ::testing::internal::CaptureStderr();
        // Capture starts just before load_config and is collected before returning, so `stderr_`
        // holds exactly what this one call wrote: the enabled line or nothing. A later load in the
        // same test overwrites it.
        auto result = load_config(path);
        stderr_ = ::testing::internal::GetCapturedStderr();
        return result;
    }

    // Tests that depend on permission denial skip themselves when the effective user id is 0,
    // since the checks they expect do not apply to that user.
    static bool running_as_root() { return ::geteuid() == 0; }

    fs::path dir_;
    fs::path previous_;
    std::string stderr_;
};

// A complete rtasr section with enabled true and all three credentials, so it parses and produces
// the "enabled: true" line.
const std::string kEnabledSection =
    "xfyun:\n  rtasr:\n    enabled: true\n    app_id: a\n    api_secret: s\n    api_key: k\n";

// With no path given and no config.yaml present, load_config succeeds with defaults (4096 is the
// default connection cap) and writes nothing to standard error.
TEST_F(InTempDir, NoDefaultFileMeansDefaultsAndSilence) {
    auto result = load(std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->xfyun.rtasr.has_value());
    EXPECT_EQ(result->limits.max_concurrent_connections, 4096u);
    EXPECT_EQ(stderr_, "");
}

// A default file that exists is read, and loading it writes exactly one line; this file has no
// speech section, so the line reports false.
TEST_F(InTempDir, DefaultFileIsLoadedAndAnnounced) {
    write_file("config.yaml", "limits:\n  max_connections_per_ip: 3\n");
    auto result = load(std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().cause;
    EXPECT_EQ(result->limits.max_connections_per_ip, 3u);
    EXPECT_EQ(stderr_, "xfyun.rtasr.enabled: false\n");
}

// The line says true only when rtasr is present with `enabled: true`. Credentials without enabled,
// a null rtasr and no xfyun key at all each print false. The line is written for an explicitly
// given path too, not only for the default file.
TEST_F(InTempDir, EnabledLineReflectsTheSpeechSection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kEnabledSection, "xfyun.rtasr.enabled: true\n"},
        {"xfyun:\n  rtasr:\n    app_id: a\n    api_secret: s\n    api_key: k\n",
         "xfyun.rtasr.enabled: false\n"},
        {"xfyun:\n  rtasr: ~\n", "xfyun.rtasr.enabled: false\n"},
        {"limits:\n", "xfyun.rtasr.enabled: false\n"},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        write_file("given.yaml", text);
        ASSERT_TRUE(load(std::string("given.yaml")).has_value());
        EXPECT_EQ(stderr_, line);
    }
}

// A symlink at the default name that points nowhere counts as no file at all: defaults, no line
// and no error.
TEST_F(InTempDir, DefaultFileLookupFailuresFallBackToDefaults) {
    fs::create_symlink("nowhere.yaml", "config.yaml");
    auto result = load(std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->xfyun.rtasr.has_value());
    EXPECT_EQ(stderr_, "");
}

// A symlink that resolves is followed, so the enabled section behind it is loaded.
TEST_F(InTempDir, DefaultFileThroughASymlinkIsRead) {
    write_file("real.yaml", kEnabledSection);
    fs::create_symlink("real.yaml", "config.yaml");
    auto result = load(std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->xfyun.rtasr.has_value());
}

// Replacing the directory's permissions with read and write only removes its search bit, so
// config.yaml cannot be looked up. This counts as absence. The deliberately invalid YAML inside
// must never be parsed, or the result would be an error.
TEST_F(InTempDir, UnsearchableWorkingDirectoryFallsBackToDefaults) {
    if (running_as_root()) GTEST_SKIP() << "root searches any directory";
    write_file("config.yaml", "not: [valid\n");
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_write);
    auto result = load(std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(stderr_, "");
}

// Unlike a dangling link, a directory at the default name exists, so it is a read failure, not a
// fallback. The cause is the OS message with its error number in the form "(os error N)", and the
// context names the path as written.
TEST_F(InTempDir, DefaultFileThatIsADirectoryIsAReadError) {
    fs::create_directory("config.yaml");
    auto result = load(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().context, "failed to read config config.yaml");
    EXPECT_EQ(result.error().cause, "Is a directory (os error 21)");
    EXPECT_EQ(stderr_, "");
}

// A default file that exists but cannot be opened is also a read error rather than a fallback to
// defaults.
TEST_F(InTempDir, UnreadableDefaultFileIsAReadError) {
    if (running_as_root()) GTEST_SKIP() << "root reads any file";
    write_file("config.yaml", "limits:\n");
    fs::permissions("config.yaml", fs::perms::none);
    auto result = load(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().context, "failed to read config config.yaml");
    EXPECT_EQ(result.error().cause, "Permission denied (os error 13)");
}

// An explicit path is used exactly as given: ./ and .. are kept, and there is no fallback to the
// config.yaml sitting in the directory, even when the given file is missing. Both the context and
// the loaded values show this, and the final stderr check covers only the second load.
TEST_F(InTempDir, GivenPathIsUsedUnchangedWithoutFallback) {
    write_file("config.yaml", kEnabledSection);
    fs::create_directory("sub");
    write_file("sub/relay.yaml", "limits:\n  max_connections_per_ip: 9\n");

    auto found = load(std::string("./sub/../sub/relay.yaml"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->limits.max_connections_per_ip, 9u);
    EXPECT_FALSE(found->xfyun.rtasr.has_value());

    auto missing = load(std::string("sub/../missing.yaml"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().context, "failed to read config sub/../missing.yaml");
    EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2)");
    EXPECT_EQ(stderr_, "");
}

TEST_F(InTempDir, ReadFailuresOfAGivenPath) {
    write_file("plain.yaml", "limits:\n");
    fs::create_directory("folder");
    ASSERT_EQ(::mkfifo("fifo.yaml", 0600), 0);  // no writer: opening it must not hang
    write_file("huge.yaml", "limits:\n");
    fs::resize_file("huge.yaml", 64 * 1024 * 1024 + 1);  // sparse: costs no disk
    write_file("latin1.yaml", "xfyun:\n  rtasr:\n    app_id: caf\xE9\n");
    // The explicit length of 8 is needed because the literal contains NUL bytes that would
    // otherwise end the string early.
    write_file("utf16.yaml", std::string("\xFF\xFEl\0i\0m\0", 8));
    struct Case {
        std::string path;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"folder", "Is a directory (os error 21)"},
        {"plain.yaml/config.yaml", "Not a directory (os error 20)"},
        {"", "No such file or directory (os error 2)"},
        {"/dev/zero", "not a regular file"},
        {"fifo.yaml", "not a regular file"},
        {"huge.yaml", "the file is larger than 67108864 bytes"},
        {"latin1.yaml", "invalid UTF-8 at line 3 column 16"},
        {"utf16.yaml", "invalid UTF-8 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = load(c.path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().context, "failed to read config " + c.path);
        EXPECT_EQ(result.error().cause, c.cause);
        EXPECT_EQ(stderr_, "");
    }
}

// Comments cost nothing: a valid file far larger than any real one still loads.
TEST_F(InTempDir, LongCommentsDoNotStopTheStart) {
    // The single comment line is 2 MiB, well under the 64 MiB read cap, and must not stop the key
    // after it from coming through as 7.
    write_file("commented.yaml", std::string(2 * 1024 * 1024, '#') + "\nlimits:\n  max_connections_per_ip: 7\n");
    auto result = load("commented.yaml");
    ASSERT_TRUE(result.has_value()) << result.error().cause;
    EXPECT_EQ(result->limits.max_connections_per_ip, 7u);
}

// Bytes the parser refuses are a parse failure, not a read failure: they are valid UTF-8.
TEST_F(InTempDir, ParseFailuresNameThePathAndWriteNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "expected a single YAML document, found 0"},
        {"limits:\n---\n", "expected a single YAML document, found 2"},
        {std::string("limits:\n  a: \0\n", 14), "character not allowed in YAML at line 2 column 6"},
        {"xfyun:\n  rtasr:\n    enabled: true\n",
         "xfyun.rtasr: missing field `app_id` at line 2 column 3"},
    };
    for (const auto& [text, cause] : cases) {
        SCOPED_TRACE(cause);
        write_file("config.yaml", text);
        auto result = load(std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().context, "failed to parse config.yaml");
        EXPECT_EQ(result.error().cause, cause);
        EXPECT_EQ(stderr_, "");
    }
}

// A linear congruential generator with a fixed seed gives the same 64 KiB on every run, taking the
// top 8 bits of each state as a byte. The test expects the read step to refuse it as invalid
// UTF-8, and checks only the prefix so the garbage is never echoed into the expectation.
TEST_F(InTempDir, BinaryGarbageIsRefusedWithoutEchoingIt) {
    std::string garbage;
    uint32_t state = 12345;
    for (int i = 0; i < 64 * 1024; ++i) {
        state = state * 1103515245u + 12345u;
        garbage.push_back(static_cast<char>(state >> 24));
    }
    write_file("garbage.bin", garbage);
    auto result = load(std::string("garbage.bin"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().context, "failed to read config garbage.bin");
    // `rfind` with start position 0 returning 0 is a starts-with check.
    EXPECT_EQ(result.error().cause.rfind("invalid UTF-8 at line ", 0), 0u) << result.error().cause;
}

// Each text fails next to the secret for a different reason. The causes are missing credentials, a
// duplicate key, an unknown escape, an invalid UTF-8 byte right after the value, and a non-number
// in a numeric field. The final text loads successfully, and the enabled line it writes must not
// contain the secret either.
TEST_F(InTempDir, SecretNeverReachesTheErrorOrTheLine) {
    const std::string secret = "Zq7sEcReT";
    const std::vector<std::string> texts = {
        "xfyun:\n  rtasr:\n    api_secret: " + secret + "\n",
        "xfyun:\n  rtasr:\n    api_secret: " + secret + "\n    api_secret: " + secret + "\n",
        "xfyun:\n  rtasr:\n    api_secret: \"\\" + secret + "\"\n",
        "xfyun:\n  rtasr:\n    api_secret: " + secret + "\xC3\n",
        kEnabledSection + "    max_duration_seconds: " + secret + "\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        write_file("config.yaml", text);
        auto result = load(std::nullopt);
        ASSERT_FALSE(result.has_value());
        // Searching for only the first four characters also catches a truncated echo of the value,
        // not just the whole string.
        EXPECT_EQ(result.error().cause.find(secret.substr(0, 4)), std::string::npos);
        EXPECT_EQ(result.error().context.find(secret.substr(0, 4)), std::string::npos);
        EXPECT_EQ(stderr_.find(secret.substr(0, 4)), std::string::npos);
    }
    write_file("config.yaml",
               "xfyun:\n  rtasr:\n    app_id: a\n    api_secret: " + secret + "\n    api_key: k\n");
    ASSERT_TRUE(load(std::nullopt).has_value());
    EXPECT_EQ(stderr_.find(secret.substr(0, 4)), std::string::npos);
}

}  // namespace
}  // namespace brimwick
