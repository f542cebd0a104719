#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace core {
namespace {

TEST(Logger, FieldsInOrderWithFixedValuesFirst) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger base(sink);
  Logger log = base.WithValues("participant", "alice", "isLocal", true);
  log.Infow("published track", "name", "cam", "width", 320);
  log.Warnw("could not send", Error::New("boom"), "trackID", std::string("TR_x"));
  auto e = sink->Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].level, LogLevel::kInfo);
  EXPECT_EQ(e[0].msg, "published track");
  EXPECT_EQ(e[0].fields, (LogFields{{"participant", "alice"}, {"isLocal", "true"},
                                   {"name", "cam"}, {"width", "320"}}));
  EXPECT_EQ(e[1].error, "boom");
  EXPECT_EQ(e[1].Field("trackID"), "TR_x");
  // The base logger is unchanged by WithValues.
  base.Infow("plain");
  EXPECT_TRUE(sink->Entries()[2].fields.empty());
}

TEST(Logger, LevelFilterAppliesBeforeFormatting) {
  auto sink = std::make_shared<MemoryLogSink>(LogLevel::kInfo);
  Logger log(sink);
  log.Debugw("hidden", "k", 1);
  log.Errorw("shown", Error());
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0].msg, "shown");
}

TEST(Logger, StreamSinkLineFormat) {
  std::ostringstream out;
  Logger log(std::make_shared<StreamLogSink>(out));
  log.Debugw("dropped");
  log.Infow("room joined", "room", "my room", "sid", "RM_1", "quoted", "a\"b");
  log.Errorw("failed", Error::New("x y"));
  std::string text = out.str();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  std::regex line1(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO room joined room="my room" )"
                   R"(sid=RM_1 quoted="a\\"b"\n)");
  EXPECT_TRUE(std::regex_search(text, line1)) << text;
  EXPECT_NE(text.find("ERROR failed error=\"x y\"\n"), std::string::npos) << text;
}

TEST(Logger, ValueConversions) {
  EXPECT_EQ(ToLogValue(std::chrono::milliseconds(20)), "20ms");
  EXPECT_EQ(ToLogValue(uint8_t{7}), "7");
  EXPECT_EQ(ToLogValue(-3), "-3");
  EXPECT_EQ(ToLogValue(Error()), "<nil>");
  EXPECT_EQ(ToLogValue(std::vector<std::string>{"a", "b"}), "[a b]");
}

TEST(Logger, ConcurrentWritesAreWholeLines) {
  std::ostringstream out;
  Logger log(std::make_shared<StreamLogSink>(out));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Infow("line", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(out.str());
  std::string l;
  int n = 0;
  std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO line t=\d i=\d+$)");
  while (std::getline(in, l)) {
    ++n;
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
}  // namespace core
