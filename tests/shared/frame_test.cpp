#include <gtest/gtest.h>

#include <string>

#include "shared/frame.h"
#include "shared/message.h"

namespace {

// The frame as a writer puts it on the connection: header, then the body.
std::string frame_of(const MESSAGE& m) {
  char header[8];
  if (frame_format_header(m.length + 1, header, sizeof(header)) != FRAME_HEADER_SIZE) return "";
  return std::string(header, FRAME_HEADER_SIZE) + m.tag + std::string(m.data, m.length);
}

TEST(Frame, WorkedExamplesGiveTheExactBytes) {
  EXPECT_EQ(frame_of(MESSAGE(TAG_LINE, "abc")), "000004Pabc");
  EXPECT_EQ(frame_of(MESSAGE(TAG_LINE, "")), "000001P");
  EXPECT_EQ(frame_of(MESSAGE(TAG_END, "")), "000001X");
  EXPECT_EQ(frame_of(MESSAGE(TAG_ACK, "")), "000001A");
  EXPECT_EQ(frame_of(MESSAGE(TAG_LINE, "twelve chars")), "000013Ptwelve chars");
  std::string longest(4095, 'w');
  std::string f = frame_of(MESSAGE(TAG_LINE, longest.c_str()));
  EXPECT_EQ(f.size(), 4102u);
  EXPECT_EQ(f.substr(0, 7), "004096P");
}

TEST(Frame, HeaderThatDoesNotFitIsRefusedWithNothingWritten) {
  char header[8] = "#######";
  EXPECT_EQ(frame_format_header(FRAME_MAX_BODY + 1, header, sizeof(header)), -1);
  EXPECT_EQ(frame_format_header(0, header, sizeof(header)), -1);
  EXPECT_EQ(frame_format_header(-5, header, sizeof(header)), -1);
  EXPECT_EQ(frame_format_header(10, header, 6), -1);  // no room for the zero byte
  EXPECT_STREQ(header, "#######");
  EXPECT_EQ(frame_format_header(FRAME_MAX_BODY, header, sizeof(header)), FRAME_HEADER_SIZE);
  EXPECT_STREQ(header, "999999");

  EXPECT_TRUE(frame_payload_fits(0));
  EXPECT_TRUE(frame_payload_fits(FRAME_MAX_PAYLOAD));
  EXPECT_FALSE(frame_payload_fits(FRAME_MAX_PAYLOAD + 1));
  EXPECT_FALSE(frame_payload_fits(-1));
}

TEST(Frame, HeaderConversionTable) {
  struct {
    const char* header;
    int value;
  } cases[] = {
      {"000004", 4},     {"999999", 999999},  // ordinary headers
      {"000000", 0},     {"-00005", -5},     {"abcdef", 0}, {"      ", 0},  // refused (< 1)
      {"  0012", 12},    {"+00012", 12},     {"\t\n0007", 7},  // lenient: white space, '+'
      {"12abcd", 12},    {"0003 9", 3},  // text after the digits is ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_parse_header(c.header), c.value) << '"' << c.header << '"';
  }
  // Only six bytes are read: what follows belongs to the body.
  EXPECT_EQ(frame_parse_header("0000071234"), 7);
}

}  // namespace
