/*
 * Checks how one line of JSON text becomes a message record, or is refused as a whole. One test
 * fills the record's fields from a single object, a table covers accepted and refused syntax,
 * types and ranges, and the last test covers escapes and broken text inside strings. Each row is
 * decoded separately, so rows do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <string>

#include "conn/message.h"

namespace qv {
namespace {

TEST(DecodeMessage, FieldsAndKinds) {
  // The pieces join into one object. Its keys stay distinct even when case is ignored, which
  // matters because keys are matched that way: "d", "dx" and "dy" must each reach their own field.
  auto m = decodeMessage(
      R"({"t":"key","c":"é","k":"enter","s":"hi","del":2,"b":1,"down":true,"dx":-5,"dy":7,)"
      R"("d":-1,"mods":3,"u":"volup","name":"Pixel","v":2,"m":"x","x":1.5,"y":-2e3,"p":"p",)"
      R"("rf":0.25,"dim":4,"col":"#fff","qv":1,"dev":"D","spk":"S","epk":"E","tag":"G",)"
      R"("n":"N","mac":"M","plat":"android"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "key");
  EXPECT_EQ(m->C, "é");
  EXPECT_EQ(m->K, "enter");
  EXPECT_EQ(m->S, "hi");
  EXPECT_EQ(m->Del, 2);
  EXPECT_EQ(m->B, 1);
  EXPECT_TRUE(m->Down);
  EXPECT_EQ(m->Dx, -5);
  EXPECT_EQ(m->Dy, 7);
  EXPECT_EQ(m->D, -1);
  EXPECT_EQ(m->Mods, 3);
  EXPECT_EQ(m->U, "volup");
  EXPECT_EQ(m->Name, "Pixel");
  EXPECT_EQ(m->V, 2);
  EXPECT_EQ(m->M, "x");
  EXPECT_DOUBLE_EQ(m->X, 1.5);
  // The exponent form -2e3 is fine for a floating-point field; integer fields refuse such
  // spelling.
  EXPECT_DOUBLE_EQ(m->Y, -2000);
  EXPECT_EQ(m->P, "p");
  EXPECT_DOUBLE_EQ(m->Rf, 0.25);
  EXPECT_EQ(m->Dim, 4);
  EXPECT_EQ(m->Col, "#fff");
  EXPECT_EQ(m->QV, 1);
  EXPECT_EQ(m->Dev, "D");
  EXPECT_EQ(m->SPK, "S");
  EXPECT_EQ(m->EPK, "E");
  EXPECT_EQ(m->Tag, "G");
  EXPECT_EQ(m->N, "N");
  EXPECT_EQ(m->MAC, "M");
  EXPECT_EQ(m->Plat, "android");
}

// Each line either decodes (and then the type and one integer field are checked) or fails.
TEST(DecodeMessage, Table) {
  // A value of the wrong type fails the whole line, while null leaves the field as it was. Keys
  // match regardless of case and the later match wins, so {"t":"a","T":"b"} gives "b". Nesting is
  // limited even under an ignored key: 5000 arrays pass and 20000 fail.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string t = "";
    // Integers must be written as such: 1.0 and 1e2 are refused, and so is 9223372036854775808,
    // one past the 64-bit maximum. For floats, 1e400 is refused but the vanishingly small 1e-400
    // is accepted.
    std::int64_t del = 0;
  } cases[] = {
      {"ping", R"({"t":"ping"})", true, "ping"},
      {"white space around", " \t{ \"t\" : \"ping\" }\r\n ", true, "ping"},
      {"null line is the zero record", "null", true, ""},
      {"empty object", "{}", true, ""},
      {"capital key", R"({"T":"ping"})", true, "ping"},
      {"mixed case key", R"({"DeL":3})", true, "", 3},
      {"exact key preferred over folded", R"({"t":"a","T":"b"})", true, "b"},
      {"later duplicate wins", R"({"t":"a","t":"b"})", true, "b"},
      {"null leaves the field", R"({"t":"a","t":null})", true, "a"},
      {"kelvin sign folds to k", "{\"\xE2\x84\xAA\":\"x\",\"t\":\"key\"}", true, "key"},
      {"unknown keys ignored", R"({"t":"ping","zz":[1,{"a":[null]}],"w":{}})", true, "ping"},
      {"negative zero", R"({"del":-0})", true, "", 0},
      {"int64 max", R"({"del":9223372036854775807})", true, "", INT64_MAX},
      {"int64 min", R"({"del":-9223372036854775808})", true, "", INT64_MIN},
      {"int64 overflow", R"({"del":9223372036854775808})", false},
      {"fraction in integer", R"({"t":"text","del":1.0})", false},
      {"exponent in integer", R"({"del":1e2})", false},
      {"string for integer", R"({"t":"text","del":"2"})", false},
      {"number for text", R"({"t":5})", false},
      {"bool for text", R"({"t":true})", false},
      {"string for bool", R"({"down":"true"})", false},
      {"object for text", R"({"t":{}})", false},
      {"float out of range", R"({"x":1e400})", false},
      {"float exponent fine", R"({"x":1e-400,"t":"mm"})", true, "mm"},
      {"array line", R"([{"t":"ping"}])", false},
      {"string line", R"("ping")", false},
      {"number line", "5", false},
      {"empty line", "", false},
      {"trailing garbage", R"({"t":"ping"}x)", false},
      {"two objects", R"({"t":"ping"}{"t":"ping"})", false},
      {"trailing comma", R"({"t":"ping",})", false},
      {"single quotes", R"({'t':'ping'})", false},
      {"leading zero", R"({"del":01})", false},
      {"plus sign", R"({"del":+1})", false},
      {"bad escape", R"({"t":"\x"})", false},
      {"raw control char", "{\"t\":\"a\tb\"}", false},
      {"unterminated", R"({"t":"ping")", false},
      {"syntax error after type error", R"({"t":5,)", false},
      {"deep nesting in ignored key", "{\"z\":" + std::string(5000, '[') + std::string(5000, ']') + "}", true, ""},
      {"too deep", "{\"z\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.line);
    EXPECT_EQ(m.ok(), c.ok) << c.name;
    // A refused line has no record to look into, and a row that decoded against expectation has
    // already been reported above.
    if (!m || !c.ok) continue;
    EXPECT_EQ(m->T, c.t) << c.name;
    EXPECT_EQ(m->Del, c.del) << c.name;
  }
}

TEST(DecodeMessage, StringsBecomeValidUtf8) {
  struct Case {
    std::string line;
    // The "A" row uses two adjacent literals because a hex escape takes in every hex digit that
    // follows, so \xBDA would be read as one escape.
    std::string s;
  } cases[] = {
      {"{\"s\":\"a\xffz\"}", "a\xEF\xBF\xBDz"},
      {R"({"s":"\u00e9\u20ac"})", "é€"},
      {R"({"s":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"s":"\ud800x"})", "\xEF\xBF\xBDx"},           // lone high surrogate
      {R"({"s":"\udc00"})", "\xEF\xBF\xBD"},             // lone low surrogate
      {R"({"s":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},    // high then a non-surrogate
      {R"({"s":"\/\"\\\b\f\n\r\t"})", "/\"\\\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.line);
    // Stops the test on failure, since the next line reads the record.
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->S, c.s) << c.line;
  }
}

}  // namespace
}  // namespace qv
