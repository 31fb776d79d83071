// The start-up self-test: the built-in document, its one log line, and the exact failure
// names for altered documents.
#include <functional>

#include "qv1/qv1.h"
#include "support/log_capture.h"
#include "testutil.h"

namespace qv {
namespace {

using nlohmann::json;
using test_support::LogCapture;

// Checks the start-up self-test by feeding it the built-in vector document, whole or with chosen
// values altered, and comparing the outcome it reports. The first tests pin the embedded text to
// the file on disk, the single log line of a good run, and the decoded fields. The table tests
// then parse the document into JSON, change a copy, serialize it again and pass it to
// qv1SelfTestDocument, so each altered value goes through the real decoder. One table compares the
// list of failure names and the other the log line, and both check that the passed flag agrees.
json builtIn() { return json::parse(qv1VectorDocument()); }

// Changes one character of a hex or base64 text so it stays a valid text of its kind.
void alter(json& v) {
  // A value that is absent or not a string makes get throw, so a mistyped key in a table fails its
  // test instead of passing as an unchanged document.
  std::string s = v.get<std::string>();
  // The new character differs from the old one in every branch and is legal in both hex and
  // base64: "9e50" becomes "ae50" and "MFkw" becomes "aFkw". The first character is used because
  // the last may be base64 padding. Length is kept, so a check fails on the value and not on its
  // size.
  s[0] = s[0] == 'a' ? 'b' : (s[0] == 'A' ? 'B' : 'a');
  v = s;
}

TEST(SelfTest, BuiltInDocumentIsTheCommittedFile) {
  const std::string onDisk = test::readFile(QV_VECTORS_JSON);
  // readFile returns an empty string when the file can't be opened, so this separates a bad path
  // from a real difference in content.
  ASSERT_FALSE(onDisk.empty()) << "the vector document is missing";
  EXPECT_EQ(qv1VectorDocument(), onDisk);
}

TEST(SelfTest, PassesAndLogsExactlyOneLine) {
  // The capture has to exist before the self-test runs, or its line would be missed.
  LogCapture log;
  EXPECT_TRUE(qv1SelfTest());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"QV1 self-test passed"});
}

TEST(SelfTest, DecodedDocumentHoldsWhatTheTestReads) {
  Result<qv1Vectors> v = qv1DecodeVectors(qv1VectorDocument());
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->FixedKeys.size(), 4u);
  // The sizes are asserted, not just expected, because the next lines index into these lists.
  ASSERT_EQ(v->HKDF.size(), 2u);
  EXPECT_EQ(v->HKDF[0].L, 42);
  ASSERT_EQ(v->SealedLines.size(), 2u);
  EXPECT_EQ(v->SealedLines[1].Counter, 1);
  EXPECT_EQ(v->SealedLines[0].LineB64.size(), 108u);
  // A P-256 public key in this encoding is 91 bytes, and base64 turns 91 bytes into 31 groups of 4
  // characters, which gives 124.
  EXPECT_EQ(v->Pairing.SpkPhoneB64.size(), 124u);
  EXPECT_EQ(v->Session.KP2HHex.size(), 64u);
  EXPECT_FALSE(v->MustReject.InvalidPointSPKIB64.empty());
}

TEST(SelfTest, AlteredValuesNameExactlyTheChecksThatReadThem) {
  const json doc = builtIn();
  // The two HKDF labels take their case name from the document, so renaming a case there doesn't
  // break the table.
  const std::string hkdf0 = "HKDF PRK " + doc["hkdf_rfc5869"][0]["name"].get<std::string>();
  const std::string hkdf1 = "HKDF OKM " + doc["hkdf_rfc5869"][1]["name"].get<std::string>();
  using Strings = std::vector<std::string>;
  // The failure lists also show where each check gets its input. Altering Zee names Zee alone, so
  // the session keys come from the computed secret and not the document's copy. Altering the
  // phone-to-host key fails both sealed lines, while a changed phone nonce fails that key's check
  // but no sealed line: the lines are opened with the key from the document.
  const struct {
    const char* name;
    std::function<void(json&)> change;
    Strings failures;
  } cases[] = {
      {"nothing changed", [](json&) {}, {}},
      {"HKDF case 1 PRK", [](json& d) { alter(d["hkdf_rfc5869"][0]["prk_hex"]); }, {hkdf0}},
      {"HKDF case 2 OKM", [](json& d) { alter(d["hkdf_rfc5869"][1]["okm_hex"]); }, {hkdf1}},
      {"HKDF case 2 length", [](json& d) { d["hkdf_rfc5869"][1]["L"] = 41; }, {hkdf1}},
      {"phone static key text", [](json& d) { alter(d["pairing"]["spk_phone_b64"]); }, {"SPKI phone static"}},
      {"host ephemeral key text", [](json& d) { alter(d["pairing"]["epk_host_b64"]); }, {"SPKI host ephemeral"}},
      {"host static key text (not read)", [](json& d) { alter(d["pairing"]["spk_host_b64"]); }, {}},
      {"CODE8", [](json& d) { alter(d["pairing"]["code8_hex"]); }, {"CODE8", "code normalization"}},
      {"code text with U",
       [](json& d) { d["pairing"]["code_text"] = "QW8U-ZMT5-QSNF"; },
       {"CODE8 parses", "CODE8", "code normalization", "pairing mac_p", "pairing mac_h"}},
      {"another valid code text",
       [](json& d) { d["pairing"]["code_text"] = "QW80-ZMT5-QSNG"; },
       {"CODE8", "code normalization", "pairing mac_p", "pairing mac_h"}},
      {"pairing Z", [](json& d) { alter(d["pairing"]["Z_hex"]); }, {"pairing Z"}},
      {"pairing TH", [](json& d) { alter(d["pairing"]["TH_hex"]); }, {"pairing TH"}},
      {"pairing mac_p", [](json& d) { alter(d["pairing"]["mac_phone_b64"]); }, {"pairing mac_p"}},
      {"pairing mac_h", [](json& d) { alter(d["pairing"]["mac_host_b64"]); }, {"pairing mac_h"}},
      {"host name",
       [](json& d) { d["pairing"]["name_host"] = "other-host"; },
       {"pairing TH", "pairing mac_p", "pairing mac_h"}},
      {"device id, read by pairing and session",
       [](json& d) { alter(d["pairing"]["dev"]); },
       {"pairing TH", "pairing mac_p", "pairing mac_h", "k phone->host", "k host->phone", "session mac_h"}},
      {"values that are not read",
       [](json& d) {
         // These are intermediate or descriptive values. Changing them all at once must leave the
         // result clean; if a check starts to read one, its case belongs in a row of its own.
         alter(d["pairing"]["Kp_hex"]);
         alter(d["pairing"]["Kh_hex"]);
         alter(d["pairing"]["PRK_hex"]);
         d["pairing"]["code_normalized"] = "XXXX";
         alter(d["session"]["TH_hex"]);
         alter(d["session"]["PRK_hex"]);
         alter(d["session"]["mac_phone_b64"]);
         alter(d["sealed_lines"][0]["nonce_hex"]);
         d["must_reject"]["invalid_point_note"] = "changed";
         d["note"] = "changed";
       },
       {}},
      {"phone nonce",
       [](json& d) { alter(d["session"]["n_phone_b64"]); },
       {"device tag", "k phone->host", "k host->phone", "session mac_h"}},
      {"host nonce", [](json& d) { alter(d["session"]["n_host_b64"]); },
       {"k phone->host", "k host->phone", "session mac_h"}},
      {"device tag", [](json& d) { alter(d["session"]["tag_b64"]); }, {"device tag"}},
      {"Zee", [](json& d) { alter(d["session"]["Zee_hex"]); }, {"Zee"}},
      {"Zes", [](json& d) { alter(d["session"]["Zes_hex"]); }, {"Zes", "Zes from the host side"}},
      {"Zse", [](json& d) { alter(d["session"]["Zse_hex"]); }, {"Zse", "Zse from the host side"}},
      {"phone-to-host key",
       [](json& d) { alter(d["session"]["k_phone_to_host_hex"]); },
       {"k phone->host", "sealed line 0", "sealed line 1"}},
      {"host-to-phone key", [](json& d) { alter(d["session"]["k_host_to_phone_hex"]); }, {"k host->phone"}},
      {"session mac_h", [](json& d) { alter(d["session"]["mac_host_b64"]); }, {"session mac_h"}},
      {"second sealed line", [](json& d) { alter(d["sealed_lines"][1]["line_b64"]); }, {"sealed line 1"}},
      {"second line's message",
       [](json& d) { d["sealed_lines"][1]["json"] = "{\"t\":\"pong\"}"; },
       {"sealed line 1"}},
      {"first line's counter moved to 5",
       [](json& d) { d["sealed_lines"][0]["counter"] = 5; },
       {"sealed line 5"}},
      {"invalid point replaced by a valid key",
       [](json& d) { d["must_reject"]["invalid_point_spki_b64"] = d["pairing"]["spk_host_b64"]; },
       {"the invalid point is rejected"}},
      {"invalid point missing", [](json& d) { d["must_reject"].erase("invalid_point_spki_b64"); }, {}},
      {"phone key and CODE8 together",
       [](json& d) {
         // Two unrelated faults in one document show that the run goes on after a failure and
         // lists the names in the order of the checks.
         alter(d["pairing"]["spk_phone_b64"]);
         alter(d["pairing"]["code8_hex"]);
       },
       {"SPKI phone static", "CODE8", "code normalization"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes don't pile up from one row to the next.
    json d = doc;
    c.change(d);
    const SelfTestOutcome r = qv1SelfTestDocument(d.dump());
    // Vector equality covers order and duplicates as well as content, so reordering the checks in
    // the self-test means reordering these lists.
    EXPECT_EQ(r.failures, c.failures) << c.name;
    EXPECT_EQ(r.passed, c.failures.empty()) << c.name;
  }
}

TEST(SelfTest, LogLines) {
  const json doc = builtIn();
  const struct {
    const char* name;
    std::function<std::string()> document;
    std::string line;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {"passed", [&] { return doc.dump(); }, "QV1 self-test passed"},
      {"one failure",
       [&] {
         json d = doc;
         alter(d["pairing"]["TH_hex"]);
         return d.dump();
       },
       "QV1 SELF-TEST FAILED: [pairing TH]"},
      {"several failures",
       [&] {
         json d = doc;
         // Zse feeds two checks, one for each side, so two altered values give three names. The
         // log joins them with plain spaces, although the names contain spaces themselves.
         alter(d["session"]["Zse_hex"]);
         alter(d["sealed_lines"][1]["line_b64"]);
         return d.dump();
       },
       "QV1 SELF-TEST FAILED: [Zse Zse from the host side sealed line 1]"},
      {"missing s_host key",
       [&] {
         json d = doc;
         alter(d["pairing"]["TH_hex"]);  // listed failures are not reported
         d["fixed_private_keys_hex"].erase("s_host");
         return d.dump();
       },
       "QV1 self-test FAILED — could not load the fixed test keys"},
      {"e_phone not a valid scalar",
       [&] {
         json d = doc;
         // 64 zero digits are valid hex of the right length, but a P-256 private scalar must be at
         // least 1, so the load fails on the value itself.
         d["fixed_private_keys_hex"]["e_phone"] = std::string(64, '0');
         return d.dump();
       },
       "QV1 self-test FAILED — could not load the fixed test keys"},
      {"not JSON", [] { return std::string("{\"note\": "); }, "QV1 self-test FAILED — vectors unreadable: ..."},
      {"pairing is an array",
       [&] {
         json d = doc;
         d["pairing"] = json::array();
         return d.dump();
       },
       "QV1 self-test FAILED — vectors unreadable: ..."},
      {"a counter that is text",
       [&] {
         json d = doc;
         // The text "0" is not converted to the number 0; a wrong JSON type makes the whole
         // document unreadable.
         d["sealed_lines"][0]["counter"] = "0";
         return d.dump();
       },
       "QV1 self-test FAILED — vectors unreadable: ..."},
  };
  for (const auto& c : cases) {
    const SelfTestOutcome r = qv1SelfTestDocument(c.document());
    if (c.line.ends_with("...")) {
      // Dropping the three dots leaves a prefix ending in "unreadable: ". The parser's own message
      // follows it and is not pinned.
      const std::string prefix = c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(r.logLine.substr(0, prefix.size()), prefix) << c.name;
      // Equality of the prefix alone would also accept a line with no error text after it.
      EXPECT_GT(r.logLine.size(), prefix.size()) << c.name << ": the error text follows";
    } else {
      EXPECT_EQ(r.logLine, c.line) << c.name;
    }
    EXPECT_EQ(r.passed, c.line == "QV1 self-test passed") << c.name;
  }
}

// An empty object reads (every key absent) but carries no keys, so the test stops there.
TEST(SelfTest, EmptyDocumentFailsToLoadKeys) {
  EXPECT_EQ(qv1SelfTestDocument("{}").logLine,
            "QV1 self-test FAILED — could not load the fixed test keys");
}

}  // namespace
}  // namespace qv
