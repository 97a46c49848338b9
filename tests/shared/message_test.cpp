/*
 * Table tests for MESSAGE and get_field. Each constructor case is built through a factory and
 * checked field by field. Its payload and to_buffer bytes are compared as raw strings, so zero
 * bytes count. Further tests check that set_from_body keeps length within the new body, and how
 * get_field fills, cuts and ends its output.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/message.h"

namespace {

// Reads length+1 bytes, so the trailing zero byte each case expects is part of the comparison.
std::string payload(const MESSAGE& m) { return std::string(m.data, m.length + 1); }

std::string buffer_of(const MESSAGE& m) {
  // to_buffer returns a new array that is freed here with delete[]. The length+2 read covers the
  // tag byte, the length body bytes and the zero byte.
  char* b = m.to_buffer();
  std::string s(b, m.length + 2);
  delete[] b;
  return s;
}

struct MessageCase {
  const char* name;
  // Returns a fresh heap MESSAGE for each run. The test deletes it after checking.
  MESSAGE* (*make)();
  char tag;
  int length;
  // Expected 1 for constructors given an explicit byte count and 0 for the text constructor, as
  // the cases show.
  int raw;
  std::string data;       // length+1 bytes, the zero byte included
  std::string to_buffer;  // length+2 bytes
};

// Example: TextAbc has length 3, data "abc\0" of 4 bytes and buffer "Pabc\0" of 5. RawWithZeroByte
// keeps all three bytes in data, but its buffer holds only 'a' and then zeros.
const MessageCase kMessageCases[] = {
    {"EmptyAck", [] { return new MESSAGE(TAG_ACK, ""); }, 'A', 0, 0, std::string("\0", 1),
     std::string("A\0", 2)},
    {"TextAbc", [] { return new MESSAGE(TAG_LINE, "abc"); }, 'P', 3, 0, std::string("abc\0", 4),
     std::string("Pabc\0", 5)},
    {"RawBytes", [] { return new MESSAGE('Q', "hi", 2); }, 'Q', 2, 1, std::string("hi\0", 3),
     std::string("Qhi\0", 4)},
    {"RawNullBytes", [] { return new MESSAGE('Q', (const void*)nullptr, 3); }, 'Q', 3, 1,
     std::string(4, '\0'), std::string("Q\0\0\0\0", 5)},
    {"RawEmpty", [] { return new MESSAGE('Q', (const void*)nullptr, 0); }, 'Q', 0, 1,
     std::string("\0", 1), std::string("Q\0", 2)},
    // to_buffer copies as a text: it stops at the first zero byte.
    {"RawWithZeroByte", [] { return new MESSAGE('R', "a\0b", 3); }, 'R', 3, 1,
     std::string("a\0b\0", 4), std::string("Ra\0\0\0", 5)},
};

class MessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTable, FieldsPayloadAndBuffer) {
  const MessageCase& c = GetParam();
  MESSAGE* m = c.make();
  EXPECT_TRUE(m->valid());
  EXPECT_EQ(m->tag, c.tag);
  EXPECT_EQ(m->length, c.length);
  EXPECT_EQ(m->raw, c.raw);
  EXPECT_EQ(payload(*m), c.data);
  EXPECT_EQ(buffer_of(*m), c.to_buffer);
  delete m;
}

// The name lambda names each instance after its case, so a failure reads as
// Constructors/MessageTable.TextAbc.
INSTANTIATE_TEST_SUITE_P(Constructors, MessageTable, ::testing::ValuesIn(kMessageCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Message, SetFromBodyKeepsLengthWithinTheNewBuffer) {
  // A long message takes a short body: nothing may be read past the new
  // buffer afterwards (run under AddressSanitizer).
  MESSAGE m(TAG_LINE, "a much longer payload than the body");
  EXPECT_EQ(m.set_from_body("Zxy", 3), 0);
  EXPECT_EQ(m.tag, 'Z');
  // The body "Zxy" is 3 bytes long. Its first byte becomes the tag, so length is 3 - 1 = 2.
  EXPECT_EQ(m.length, 2);
  EXPECT_EQ(payload(m), std::string("xy\0", 3));
  EXPECT_EQ(buffer_of(m), std::string("Zxy\0", 4));

  // The copy is a text: it stops at a zero byte and fills with zeros.
  EXPECT_EQ(m.set_from_body(std::string("Ta\0c", 4).c_str(), 4), 0);
  EXPECT_EQ(payload(m), std::string("a\0\0\0", 4));

  // A zero-length body holds no tag byte, so the call returns -1 and the tag stays 'T' from the
  // previous call.
  EXPECT_EQ(m.set_from_body("T", 0), -1);
  EXPECT_EQ(m.tag, 'T');
}

struct FieldCase {
  const char* text;
  int index;
  int size;
  int result;
  const char* out;
};

TEST(GetField, TableOfFields) {
  const FieldCase cases[] = {
      {"a;b;c", 0, 16, 1, "a"},  {"a;b;c", 1, 16, 1, "b"},
      {"a;b;c;", 2, 16, 1, "c"}, {";x;", 0, 16, 0, ""},
      {";x;", 1, 16, 1, "x"},    {"abcdef;", 0, 4, 3, "abc"},
      {"abcdef;", 0, 1, 0, ""},  {"", 0, 16, 0, ""},
  };
  for (const FieldCase& c : cases) {
    char out[16];
    // Filling with '#' makes a missing zero byte visible in the string check.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(get_field(c.text, c.index, out, c.size, ';'), c.result) << c.text << " " << c.index;
    // The text is checked only when a field was found or the expected text is empty. Example:
    // {"abcdef;", 0, 4, 3, "abc"} has size 4, which leaves room for three characters and the zero
    // byte, so the result is 3.
    if (c.result > 0 || std::string(c.out).empty()) {
      EXPECT_STREQ(out, c.out) << c.text << " " << c.index;
    }
  }
}

TEST(GetField, LastFieldWithoutSeparatorIsNotFoundButOutEndsInZero) {
  char out[12];
  memset(out, '#', sizeof(out));
  // There is no ';' after field 1, so the result is 0. Even so, size 8 keeps seven characters and
  // a zero byte, and bytes 8 to 11 keep their '#'.
  EXPECT_EQ(get_field("a;bcdefghijk", 1, out, 8, ';'), 0);
  EXPECT_EQ(std::string(out, 8), std::string("bcdefgh\0", 8));  // cut, and ended
  EXPECT_EQ(std::string(out + 8, 4), "####");                    // nothing past `size`
}

TEST(GetField, SizeBelowOneWritesNothing) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(get_field("a;b;", 0, out, 0, ';'), 0);
  EXPECT_EQ(get_field("a;b;", 0, out, -3, ';'), 0);
  EXPECT_EQ(std::string(out, 4), "####");
}

}  // namespace
