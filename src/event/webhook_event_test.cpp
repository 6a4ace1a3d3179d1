#include "event/webhook_event.h"

#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "event/base64.h"

// Table rows name only the fields they set; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace larkspur::event {

// Failure output shows records in their printed form.
void PrintTo(const WebhookEvent& event, std::ostream* os) {
  *os << encodeHistory(EventList{std::vector<WebhookEvent>{event}});
}

namespace {

using namespace std::string_literals;

// Builds empty arrays nested `levels` deep: nested(2) is "[[]]". Enclosing objects and arrays
// count as levels too, so nested(9999) inside {"x":...} reaches exactly 10000, the deepest nesting
// accepted, and nested(10000) in the same place goes one past it.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// One message that must decode. The name labels the row in failure output, because a message may
// hold raw bytes or thousands of brackets.
struct DecodeCase {
  std::string name;
  std::string message;
  // Fields a row leaves out stay empty strings or nullopt and are compared like the others, so a
  // row also demands that the decoder sets nothing beyond what it names.
  WebhookEvent want;
};

TEST(DecodeEvent, DecodesMessagesIntoRecords) {
  const std::vector<DecodeCase> cases = {
      {"null gives an empty record", " \t\r\nnull\n", {}},
      {"empty object", "{}", {}},
      {"every field",
       R"({"id":"e1","method":"POST","path":"/hook","query":"a=1&b=2",)"
       R"("headers":{"Content-Type":["application/json"]},"body":"aGVsbG8="})",
       {"e1", "POST", "/hook", "a=1&b=2", HeaderMap{{"Content-Type", {{"application/json"}}}},
        "hello"}},
      {"white space between all tokens", R"( { "id" : "a" , "x" : [ 1 , { } ] } )", {.ID = "a"}},
      {"keys in any case fill the fields",
       R"({"ID":"1","METHOD":"GET","Path":"/p","qUeRy":"q","HEADERS":{},"Body":""})",
       {"1", "GET", "/p", "q", HeaderMap{}, ""}},
      {"later key wins, whatever its case", R"({"id":"a","ID":"b","Id":"c"})", {.ID = "c"}},
      {"null leaves a text as it is", R"({"id":"a","id":null,"method":null})", {.ID = "a"}},
      {"key spelled with escapes", R"({"\u0069\u0044":"x"})", {.ID = "x"}},
      {"long s folds onto s",
       "{\"header\xC5\xBF\":{\"A\":[]}}",
       {.Headers = HeaderMap{{"A", std::vector<std::string>{}}}}},
      {"dotted capital I does not fold onto i",
       "{\"\xC4\xB0"
       "d\":\"x\"}",
       {}},
      {"Kelvin sign matches nothing here", "{\"\xE2\x84\xAA\":\"x\"}", {}},
      {"unknown keys skipped with any value",
       R"({"x":{"a":[1,-2.5e+3,{"b":null}],"c":"\u00e9"},"y":true,"z":false,"id":"k"})",
       {.ID = "k"}},
      {"escapes resolved",
       R"({"id":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})",
       {.ID = "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"lone and mismatched surrogates",
       R"({"id":"\ud800x\udc00\ud800\ud800\ud800\u0041"})",
       {.ID = "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "A"}},
      {"valid UTF-8 kept",
       "{\"id\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
       {.ID = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"}},
      {"each ill-formed byte replaced",
       "{\"id\":\"a\xFF"
       "b\xE2\x82"
       "c\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80\"}",
       {.ID = "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD"
              "c" +
              [] {
                std::string r;
                for (int i = 0; i < 9; ++i) r += "\xEF\xBF\xBD";
                return r;
              }()}},
      {"ill-formed bytes in header names and values",
       "{\"headers\":{\"\xFF\":[\"\xFE\"]}}",
       {.Headers = HeaderMap{{"\xEF\xBF\xBD", {{"\xEF\xBF\xBD"}}}}}},
      {"header lists: values, empty, absent, null elements",
       R"({"headers":{"A":["1","2"],"B":[],"C":null,"D":[null,"x"]}})",
       {.Headers = HeaderMap{{"A", {{"1", "2"}}},
                             {"B", std::vector<std::string>{}},
                             {"C", std::nullopt},
                             {"D", {{"", "x"}}}}}},
      {"header names keep their case and the last entry of a name wins",
       R"({"headers":{"x-a":["1"],"X-A":["2"],"x-a":["3"]}})",
       {.Headers = HeaderMap{{"X-A", {{"2"}}}, {"x-a", {{"3"}}}}}},
      {"headers objects merge",
       R"({"headers":{"A":["1"],"B":["2"]},"Headers":{"B":["3"],"C":[]}})",
       {.Headers = HeaderMap{{"A", {{"1"}}}, {"B", {{"3"}}}, {"C", std::vector<std::string>{}}}}},
      {"headers null makes the map absent, a later object starts afresh",
       R"({"headers":{"A":["1"]},"headers":null,"headers":{"B":null}})",
       {.Headers = HeaderMap{{"B", std::nullopt}}}},
      {"headers null", R"({"headers":{"A":["1"]},"headers":null})", {}},
      {"body base64", R"({"body":"AAEC/+7d"})", {.Body = "\x00\x01\x02\xFF\xEE\xDD"s}},
      {"body with escaped and raw line breaks", R"({"body":"aGVs\nbG8=\r\n"})", {.Body = "hello"}},
      {"body padding split by line breaks", R"({"body":"aQ\n=\r\n="})", {.Body = "i"}},
      {"body written with escapes", R"({"body":"\u0061\u0047\/\/"})", {.Body = "\x68\x6F\xFF"s}},
      {"spare bits in the last group ignored", R"({"body":"QR=="})", {.Body = "A"}},
      {"empty body is present", R"({"body":""})", {.Body = ""}},
      {"body of line breaks only is present and empty", R"({"body":"\n\r"})", {.Body = ""}},
      {"body null is absent", R"({"body":"aGk=","body":null})", {}},
      {"body as byte values", R"({"body":[104,105,null,0,255]})", {.Body = "hi\0\0\xFF"s}},
      {"empty body array", R"({"body":[]})", {.Body = ""}},
      {"later body replaces an earlier one", R"({"body":[1,2,3],"body":[null]})", {.Body = "\0"s}},
      {"nesting of exactly the limit", R"({"x":)" + nested(9999) + "}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeEvent(c.message);
    ASSERT_TRUE(got) << got.error().Text;
    EXPECT_EQ(*got, c.want);
  }
}

// One refused input with its full error text, used by the tables of both decoders.
struct ErrorCase {
  // A std::string rather than a C string, so that a row can hold a NUL byte. Without the s suffix,
  // "{}\0" would end at the NUL and become the valid message "{}".
  std::string message;
  std::string error;
};

// Offsets count bytes from zero. A syntax error points at the offending byte, a type error at the
// first byte of the offending value, and an early end at the length of the message. In {"id":1}
// the number starts after six bytes, hence offset 6.
TEST(DecodeEvent, RefusesMalformedAndMistypedMessages) {
  const std::vector<ErrorCase> cases = {
      {"", "unexpected end of JSON input at offset 0: expected a value"},
      {" \n", "unexpected end of JSON input at offset 2: expected a value"},
      {"{} {}",
       "syntax error at offset 3: expected the end of the message after the value, found '{'"},
      {"null null",
       "syntax error at offset 5: expected the end of the message after the value, found 'n'"},
      {"{}\0"s,
       "syntax error at offset 2: expected the end of the message after the value, found byte "
       "0x00"},
      {"\xEF\xBB\xBF{}", "syntax error at offset 0: expected a value, found byte 0xef"},
      {"[]", "type error at offset 0: an event must be an object or null, found an array"},
      {" \"x\"", "type error at offset 1: an event must be an object or null, found a string"},
      {"1", "type error at offset 0: an event must be an object or null, found a number"},
      {"false", "type error at offset 0: an event must be an object or null, found a boolean"},
      {"[1,]", "syntax error at offset 3: expected a value, found ']'"},
      {R"({"id":1})", "type error at offset 6: \"id\" must be a string or null, found a number"},
      {R"({"Method":{}})",
       "type error at offset 10: \"method\" must be a string or null, found an object"},
      {R"({"path":["a"]})",
       "type error at offset 8: \"path\" must be a string or null, found an array"},
      {R"({"query":true})",
       "type error at offset 9: \"query\" must be a string or null, found a boolean"},
      {R"({"id":"a")", "unexpected end of JSON input at offset 9: expected ',' or '}'"},
      {R"({"id":"a)",
       "unexpected end of JSON input at offset 8: expected '\"' to close the string"},
      {R"({"id":"a",})", "syntax error at offset 10: expected a string key, found '}'"},
      {R"({,})", "syntax error at offset 1: expected a string key or '}', found ','"},
      {R"({id:1})", "syntax error at offset 1: expected a string key or '}', found 'i'"},
      {R"({"id" "a"})", "syntax error at offset 6: expected ':' after an object key, found '\"'"},
      {R"({"id":"a" "b":1})",
       "syntax error at offset 10: expected ',' or '}' after an object member, found '\"'"},
      {"{\xFF}", "syntax error at offset 1: expected a string key or '}', found byte 0xff"},
      {R"({"a":01})",
       "syntax error at offset 6: expected ',' or '}' after an object member, found '1'"},
      {R"({"a":1.})",
       "syntax error at offset 7: expected a digit after the decimal point, found '}'"},
      {R"({"a":-})", "syntax error at offset 6: expected a digit in a number, found '}'"},
      {R"({"a":1e+})", "syntax error at offset 8: expected a digit in the exponent, found '}'"},
      {R"({"a":+1})", "syntax error at offset 5: expected a value, found '+'"},
      {R"({"a":.5})", "syntax error at offset 5: expected a value, found '.'"},
      {R"({"a":True})", "syntax error at offset 5: expected a value, found 'T'"},
      {R"({"a":nul})", "syntax error at offset 8: expected the literal null, found '}'"},
      {R"({"a":nul)", "unexpected end of JSON input at offset 8: expected the literal null"},
      {R"({"a":[1 2]})",
       "syntax error at offset 8: expected ',' or ']' after an array element, found '2'"},
      {"{\"id\":\"a\nb\"}",
       "syntax error at offset 8: control character byte 0x0a inside a string"},
      {"{\"x\":\"\t\"}", "syntax error at offset 6: control character byte 0x09 inside a string"},
      {R"({"id":"\x"})", "syntax error at offset 8: invalid escape character 'x' after '\\'"},
      {R"({"x":"\a"})", "syntax error at offset 7: invalid escape character 'a' after '\\'"},
      {R"({"x":"\u12g4"})",
       "syntax error at offset 10: expected a hex digit in a \\u escape, found 'g'"},
      {R"({"id":"\ud800\u12"})",
       "syntax error at offset 17: expected a hex digit in a \\u escape, found '\"'"},
      // A syntax fault anywhere outranks an earlier type fault.
      {R"({"id":1,"x":})", "syntax error at offset 12: expected a value, found '}'"},
      {R"({"headers":[]})",
       "type error at offset 11: \"headers\" must be an object or null, found an array"},
      {R"({"headers":{"A":"x"}})",
       "type error at offset 16: header \"A\" must be an array of strings or null, found a string"},
      {R"({"headers":{"A":["1",2]}})",
       "type error at offset 21: values of header \"A\" must be strings or null, found a number"},
      {R"({"headers":{"A":[["1"]]}})",
       "type error at offset 17: values of header \"A\" must be strings or null, found an array"},
      {R"({"body":5})",
       "type error at offset 8: \"body\" must be a base64 string, an array of byte values or "
       "null, found a number"},
      {R"({"body":"QQ"})",
       "type error at offset 8: \"body\" is not valid base64: base64 ends without its '=' padding"},
      {R"({"body":"QQ="})",
       "type error at offset 8: \"body\" is not valid base64: base64 ends without its second '='"},
      {R"({"body":"QQ=x"})",
       "type error at offset 8: \"body\" is not valid base64: expected base64 '=' at index 3, "
       "found "
       "'x'"},
      {R"({"body":"Q==="})",
       "type error at offset 8: \"body\" is not valid base64: misplaced base64 '=' at index 1"},
      {R"({"body":"QQ==QQ=="})",
       "type error at offset 8: \"body\" is not valid base64: base64 data after the '=' padding at "
       "index 4"},
      {R"({"body":"a-b_"})",
       "type error at offset 8: \"body\" is not valid base64: illegal base64 character '-' at "
       "index "
       "1"},
      {R"({"body":"aGk= "})",
       "type error at offset 8: \"body\" is not valid base64: base64 data after the '=' padding at "
       "index 4"},
      {R"({"body":"\u00e9A=="})",
       "type error at offset 8: \"body\" is not valid base64: illegal base64 character byte 0xc3 "
       "at index 0"},
      {R"({"body":[256]})",
       "type error at offset 9: elements of \"body\" must be integers from 0 to 255 or null, found "
       "256"},
      {R"({"body":[0,99999999999999999999999]})",
       "type error at offset 11: elements of \"body\" must be integers from 0 to 255 or null, "
       "found "
       "99999999999999999999999"},
      {R"({"body":[-1]})",
       "type error at offset 9: elements of \"body\" must be integers from 0 to 255 or null, found "
       "-1"},
      {R"({"body":[1.0]})",
       "type error at offset 9: elements of \"body\" must be integers from 0 to 255 or null, found "
       "1.0"},
      {R"({"body":[1e2]})",
       "type error at offset 9: elements of \"body\" must be integers from 0 to 255 or null, found "
       "1e2"},
      {R"({"body":["1"]})",
       "type error at offset 9: elements of \"body\" must be integers from 0 to 255 or null, found "
       "a string"},
      {R"({"x":)" + nested(10000) + "}",
       "syntax error at offset 10004: arrays and objects nested deeper than 10000 levels"},
      {R"({"headers":{"A":[1,)" + nested(10000) + "]}}",
       "syntax error at offset 10016: arrays and objects nested deeper than 10000 levels"},
  };
  for (const auto& c : cases) {
    // The nesting rows are over 20000 bytes long, so only the start of a message goes into the
    // trace.
    SCOPED_TRACE(c.message.substr(0, 60));
    auto got = decodeEvent(c.message);
    // Ends the test when a row decodes after all, because the comparison below reads the error.
    ASSERT_FALSE(got) << "decoded without error";
    EXPECT_EQ(got.error().Text, c.error);
  }
}

// A realistic delivery, as the relay pushes it.
const std::string kDelivery =
    R"({"id":"3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b","method":"POST","path":"/hooks/github",)"
    R"("query":"source=gh&retry=0","headers":{"User-Agent":["GitHub-Hookshot/044aadd"],)"
    R"("Content-Type":["application/json"],"X-GitHub-Event":["push"],"Accept":["*/*"],)"
    R"("X-Multi":["a","b"],"x-empty":[],"x-absent":null},"body":"eyJyZWYiOiJyZWZzL2hlYWRzL21h\n)"
    R"(aW4iLCJzaXplIjoxfQ==","extra":{"ignored":[1,2,3]}})";

// The closing brace of the object is the last byte of the sample, so no shorter prefix is a
// complete value. The cuts also fall inside keys, the null literal, numbers and the \n escape of
// the body, and each must be reported as an early end at exactly the cut, not as a syntax error.
TEST(DecodeEvent, EveryTruncationIsAnEndOfInputError) {
  for (std::size_t len = 0; len < kDelivery.size(); ++len) {
    auto got = decodeEvent(kDelivery.substr(0, len));
    ASSERT_FALSE(got) << len;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this prefix. What was expected next differs from cut to cut and is
    // left unchecked.
    EXPECT_EQ(
        got.error().Text.rfind(
            "unexpected end of JSON input at offset " + std::to_string(len) + ": expected ", 0),
        0U)
        << got.error().Text;
  }
}

// One history body that must decode. The wanted list is itself optional, which keeps null
// (nullopt) apart from [] (an empty vector).
struct HistoryCase {
  std::string body;
  EventList want;
};

// Unlike decodeEvent, which refuses "null null", the history decoder stops once its first value is
// complete: "nullx" is null and "[]]" is an empty list. Inside the array, a null element still
// counts and yields an empty record, so [null, {...}, {}] gives three records.
TEST(DecodeHistory, DecodesTheFirstValueOnly) {
  const std::vector<HistoryCase> cases = {
      {"null", std::nullopt},
      {" \n[]\n", std::vector<WebhookEvent>{}},
      {"[] and then anything {", std::vector<WebhookEvent>{}},
      {"nullx", std::nullopt},
      {"[]]", std::vector<WebhookEvent>{}},
      {R"([null, {"ID":"b","extra":[]}, {}])", std::vector<WebhookEvent>{{}, {.ID = "b"}, {}}},
      {R"([{"headers":{"A":["1"]},"HEADERS":{"B":[]}}]garbage)",
       std::vector<WebhookEvent>{
           {.Headers = HeaderMap{{"A", {{"1"}}}, {"B", std::vector<std::string>{}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeHistory(c.body);
    ASSERT_TRUE(got) << got.error().Text;
    // Compares the optional lists as a whole, so the number and order of the records matter as
    // well as their contents.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeHistory, ReportsEndOfInputAndFaults) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"[", "unexpected EOF"},
      {"nu", "unexpected EOF"},
      {R"([{"id":"a"})", "unexpected EOF"},
      // The whole value is read before types matter, so a missing end outranks a type fault.
      {"[1,", "unexpected EOF"},
      {"[{\"id\":1}", "unexpected EOF"},
      {"[1,x]", "syntax error at offset 3: expected a value, found 'x'"},
      {"x", "syntax error at offset 0: expected a value, found 'x'"},
      {"{}", "type error at offset 0: the history must be an array or null, found an object"},
      {"123abc", "type error at offset 0: the history must be an array or null, found a number"},
      {"[1]", "type error at offset 1: an event must be an object or null, found a number"},
      {R"([{},{"body":"%"}])",
       "type error at offset 12: \"body\" is not valid base64: illegal base64 character '%' at "
       "index 0"},
      {"[{\"x\":" + nested(9999) + "}]",
       "syntax error at offset 10004: arrays and objects nested deeper than 10000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    auto got = decodeHistory(c.message);
    ASSERT_FALSE(got) << "decoded without error";
    EXPECT_EQ(got.error().Text, c.error);
  }
}

// Starts at one byte, because an empty body gives "EOF" instead. The array wrapped around the
// sample adds cuts after a complete object, after the comma and inside the final null, where the
// missing bracket must still be noticed.
TEST(DecodeHistory, EveryTruncationIsUnexpectedEof) {
  const std::string body = "[" + kDelivery + ", null]";
  for (std::size_t len = 1; len < body.size(); ++len) {
    auto got = decodeHistory(body.substr(0, len));
    ASSERT_FALSE(got) << len;
    EXPECT_EQ(got.error().Text, "unexpected EOF") << len;
  }
}

// One list and its exact printout, compared byte for byte, white space included.
struct PrintCase {
  std::string name;
  EventList list;
  std::string want;
};

// Absent and empty values print differently: null against {} for headers, null against [] for a
// header's values, and null against "" for a body. There is no line break after the last bracket.
TEST(EncodeHistory, PrintsIndentedJson) {
  const std::vector<PrintCase> cases = {
      {"absent list", std::nullopt, "null"},
      {"empty list", std::vector<WebhookEvent>{}, "[]"},
      {"empty record", std::vector<WebhookEvent>{{}},
       "[\n  {\n    \"id\": \"\",\n    \"method\": \"\",\n    \"path\": \"\",\n    \"query\": "
       "\"\",\n    \"headers\": null,\n    \"body\": null\n  }\n]"},
      {"empty map and empty body, two records",
       std::vector<WebhookEvent>{{.ID = "1", .Headers = HeaderMap{}, .Body = ""}, {.ID = "2"}},
       R"([
  {
    "id": "1",
    "method": "",
    "path": "",
    "query": "",
    "headers": {},
    "body": ""
  },
  {
    "id": "2",
    "method": "",
    "path": "",
    "query": "",
    "headers": null,
    "body": null
  }
])"},
      {"headers in byte order with every kind of list; body sizes",
       std::vector<WebhookEvent>{{.Method = "POST",
                                  .Headers = HeaderMap{{"b", {{"x", "y"}}},
                                                       {"B", std::nullopt},
                                                       {"A", std::vector<std::string>{}},
                                                       {"_", {{"1"}}}},
                                  .Body = "\xFF\x00"s},
                                 {.Body = "a"},
                                 {.Body = "abc"}},
       R"([
  {
    "id": "",
    "method": "POST",
    "path": "",
    "query": "",
    "headers": {
      "A": [],
      "B": null,
      "_": [
        "1"
      ],
      "b": [
        "x",
        "y"
      ]
    },
    "body": "/wA="
  },
  {
    "id": "",
    "method": "",
    "path": "",
    "query": "",
    "headers": null,
    "body": "YQ=="
  },
  {
    "id": "",
    "method": "",
    "path": "",
    "query": "",
    "headers": null,
    "body": "YWJj"
  }
])"},
      {"string escaping",
       std::vector<WebhookEvent>{
           {.ID = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f",
            .Path = "/<a>&b",
            // Ends in U+202A (left-to-right embedding), which the writer passes on unescaped.
            // NOLINTNEXTLINE(misc-misleading-bidirectional)
            .Query = "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xAA",
            .Headers = HeaderMap{{"\xFF<", {{"\xC0\xAF", "ok"}}}}}},
       R"([
  {
    "id": "q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(",
    "method": "",
    "path": "/\u003ca\u003e\u0026b",
    "query": "\u2028\u2029)"
       "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xAA"
       R"(",
    "headers": {
      "\ufffd\u003c": [
        "\ufffd\ufffd",
        "ok"
      ]
    },
    "body": null
  }
])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeHistory(c.list), c.want);
  }
}

// The sample differs from the printout in ways the codec must even out: its headers are unsorted,
// its body has a line break within the base64, its query holds a plain & and it carries an unknown
// key, which is dropped.
TEST(EncodeHistory, ReprintsAnEventInItsOwnLayout) {
  auto event = decodeEvent(kDelivery);
  ASSERT_TRUE(event) << event.error().Text;
  const EventList list = std::vector<WebhookEvent>{*event};
  const std::string printed = encodeHistory(list);
  EXPECT_EQ(printed, R"([
  {
    "id": "3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b",
    "method": "POST",
    "path": "/hooks/github",
    "query": "source=gh\u0026retry=0",
    "headers": {
      "Accept": [
        "*/*"
      ],
      "Content-Type": [
        "application/json"
      ],
      "User-Agent": [
        "GitHub-Hookshot/044aadd"
      ],
      "X-GitHub-Event": [
        "push"
      ],
      "X-Multi": [
        "a",
        "b"
      ],
      "x-absent": null,
      "x-empty": []
    },
    "body": "eyJyZWYiOiJyZWZzL2hlYWRzL21haW4iLCJzaXplIjoxfQ=="
  }
])");
  // Checks the decoded bytes themselves, which the printout shows only as base64.
  EXPECT_EQ(*event->Body, R"({"ref":"refs/heads/main","size":1})");
  auto again = decodeHistory(printed);
  ASSERT_TRUE(again) << again.error().Text;
  // Decoding the printout must give back an equal list, so nothing held in a record is lost by
  // printing, including the difference between the null and the empty header list.
  EXPECT_EQ(*again, list);
}

// Covers the lengths 0 to 199, and so every remainder modulo 3 and each kind of padding many times
// over.
TEST(Base64, RoundTripsEveryLength) {
  // The fixed seed yields the same byte sequence on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string bytes;
  for (std::size_t len = 0; len < 200; ++len) {
    // Starts empty in each pass, because appendBase64 adds to the text it is given.
    std::string text;
    appendBase64(text, bytes);
    // Each group of up to three bytes takes four characters, padding included: length 0 gives 0,
    // lengths 1 to 3 give 4, and length 4 gives (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = decodeBase64(text);
    ASSERT_TRUE(back) << back.error().Text;
    EXPECT_EQ(*back, bytes);
    // Growing the data only after the checks keeps its size equal to `len` at the top of each
    // pass. The cast keeps the low eight bits of the generated number.
    bytes.push_back(static_cast<char>(gen()));
  }
}

// Whole groups take a faster way than the last one, line breaks and faults: a fault or a line
// break at any place of a longer text is found at its index or skipped, as in a short one.
TEST(Base64, FaultsAndLineBreaksAnywhereInALongText) {
  std::string bytes;
  for (int i = 0; i < 30; ++i) bytes.push_back(static_cast<char>(i * 37));
  std::string text;
  appendBase64(text, bytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string broken = text;
    broken[at] = '-';
    auto bad = decodeBase64(broken);
    ASSERT_FALSE(bad) << at;
    EXPECT_EQ(bad.error().Text, "illegal base64 character '-' at index " + std::to_string(at));
    std::string wrapped = text;
    wrapped.insert(at, "\r\n");
    auto back = decodeBase64(wrapped);
    ASSERT_TRUE(back) << at << ": " << back.error().Text;
    EXPECT_EQ(*back, bytes) << at;
  }
}

}  // namespace
}  // namespace larkspur::event
