/*
 * Checks how credentials and the settings path are resolved, which addresses a server URL yields,
 * and how a terminal log line is formatted. The environment tests use real process variables and
 * real files: ScopedEnv changes a variable and puts it back, and the fixture creates a temporary
 * directory before a test and removes it afterwards. Variables belong to the whole process, so
 * these tests must not run on parallel threads of one process.
 */
#include "cmd/quorvane/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cmd/quorvane/terminal_log.h"

namespace quorvane {
namespace {

// Sets (or, with nullopt, unsets) a variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned. A variable that was unset leaves old_ empty, so the destructor
    // removes it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass literals
  // and constants.
  const char* name_;
  std::optional<std::string> old_;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorvane-env-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the caller gets the path. Missing parent directories are not created.
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(EnvironmentTest, AnEmptyVariableCountsAsUnset) {
  {
    ScopedEnv e("QUORVANE_TEST_VAR", "");
    EXPECT_EQ(Env("QUORVANE_TEST_VAR", "fallback"), "fallback");
  }
  {
    ScopedEnv e("QUORVANE_TEST_VAR", std::nullopt);
    EXPECT_EQ(Env("QUORVANE_TEST_VAR", "fallback"), "fallback");
  }
  ScopedEnv e("QUORVANE_TEST_VAR", "set");
  EXPECT_EQ(Env("QUORVANE_TEST_VAR", "fallback"), "set");
}

TEST_F(EnvironmentTest, CredentialsComeFromTheEnvironmentThenTheSettingsFile) {
  const auto good = Write("good.json", R"({"api_key": "filekey", "api_secret": "filesecret", "url": "x"})");
  const auto bad = Write("bad.json", R"({"api_key": "filekey"})");
  const auto missing = (dir_ / "missing.json").string();
  struct Case {
    const char* name;
    std::optional<std::string> key, secret;
    std::string settings;
    std::optional<Credentials> want;
    std::string errorHas;  // with no credentials
  };
  const Case cases[] = {
      {"both set: the file is not read", "envkey", "envsecret", missing, Credentials{"envkey", "envsecret"}, ""},
      {"both unset", std::nullopt, std::nullopt, good, Credentials{"filekey", "filesecret"}, ""},
      {"empty counts as unset", "", "envsecret", good, Credentials{"filekey", "envsecret"}, ""},
      {"no file, nothing set", std::nullopt, std::nullopt, missing, std::nullopt,
       "set RUZODOZ_API_KEY and RUZODOZ_API_SECRET, or QUORVANE_SETTINGS to a settings file: cannot open " + missing},
      {"no file, the secret unset", "envkey", std::nullopt, missing, std::nullopt,
       "set RUZODOZ_API_SECRET, or QUORVANE_SETTINGS"},
      {"a file without the pair", std::nullopt, "envsecret", bad, std::nullopt,
       "set RUZODOZ_API_KEY, or QUORVANE_SETTINGS to a settings file: " + bad + " holds no JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or removed for each row, so values from the surrounding shell
    // cannot leak in, and leaving the loop body restores them before the next row.
    ScopedEnv k(kKeyVariable, c.key), s(kSecretVariable, c.secret), f(kSettingsVariable, c.settings);
    auto got = LoadCredentials();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->APIKey, c.want->APIKey);
      EXPECT_EQ(got->APISecret, c.want->APISecret);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), ErrNoCredentials));
      EXPECT_NE(got.error().Text().find(c.errorHas), std::string::npos) << got.error().Text();
      // This matters in the last row, where the secret is set but the key is not: the message must
      // name the missing key variable without echoing the secret.
      EXPECT_EQ(got.error().Text().find("envsecret"), std::string::npos) << "a secret in an error";
    }
  }
}

TEST_F(EnvironmentTest, TheDefaultSettingsAreTheDevelopmentServersOwn) {
  // A QUORVANE_SETTINGS inherited from the shell would otherwise be returned by SettingsPath and
  // hide the default.
  ScopedEnv f(kSettingsVariable, std::nullopt);
  EXPECT_TRUE(SettingsPath().ends_with("/config/development.json")) << SettingsPath();
  EXPECT_TRUE(ReadSettings(SettingsPath())) << "the repository's settings file parses";
}

TEST_F(EnvironmentTest, AnInstalledProgramReadsTheSettingsInstalledBesideIt) {
  const auto program = dir_ / "prefix" / "bin" / "quorvane";
  std::filesystem::create_directories(program.parent_path());
  EXPECT_TRUE(DefaultSettingsPath(program).ends_with("/config/development.json"))
      << "nothing installed beside it: the source tree's";
  std::filesystem::create_directories(dir_ / "prefix" / "share" / "ruzodoz");
  // Only the file's existence decides here, so an empty object is enough even though ReadSettings
  // would reject it.
  const auto installed = Write("prefix/share/ruzodoz/development.json", "{}");
  EXPECT_EQ(DefaultSettingsPath(program), installed);
  EXPECT_TRUE(DefaultSettingsPath({}).ends_with("/config/development.json"));
}

TEST_F(EnvironmentTest, ALocalServerIsReachedOverLoopback) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", {"127.0.0.1"}},
      {"ws://localhost:7880", {"127.0.0.1"}},
      {"wss://127.0.0.2", {"127.0.0.1"}},
      {"ws://[::1]:7880", {"::1"}},
      {"wss://rooms.example.com", {}},
      {"ws://127.example.com", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ICEAddressesFor(c.url), c.want);
  }
}

TEST(TerminalLog, LinesCarryAFourLetterLevelAndQuoteWhereNeeded) {
  // The value test123 stays bare, while the space in a b.ivf brings quotes.
  EXPECT_EQ(TerminalLog::Format("INFO", "publishing", {{"room", "test123"}, {"file", "a b.ivf"}}),
            "INFO publishing room=test123 file=\"a b.ivf\"");
  EXPECT_EQ(TerminalLog::Format("FATA", "publish", {{"err", "timed out publishing track"}}),
            "FATA publish err=\"timed out publishing track\"");
  // What the command repeats is escaped as the library's values are: an error text cannot clear
  // the terminal or start a forged line.
  EXPECT_EQ(TerminalLog::Format("FATA", "connect", {{"err", "bad\x1b[2J\r\n2024/05/01 INFO forged\x07"}}),
            "FATA connect err=\"bad\\x1b[2J\\r\\n2024/05/01 INFO forged\\x07\"");
}

}  // namespace
}  // namespace quorvane
