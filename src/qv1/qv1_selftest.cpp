// The start-up conformance self-test: every building block against the built-in vectors.
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "qv1/qv1.h"

namespace qv {
namespace {

using nlohmann::json;

// Checks the protocol code against a JSON document of expected values and reduces the result to
// one log line and a pass flag. The document is decoded in full first, then key derivation, key
// encodings, code parsing, shared secrets, pairing, session and sealed lines are recomputed.
// Mismatches are collected by name and do not stop the run; an unreadable document or an unusable
// fixed key does. Later checks reuse the keys and encodings made earlier, so the order of steps
// matters.
constexpr std::string_view kLogPassed = "QV1 self-test passed";
constexpr std::string_view kLogFailedList = "QV1 SELF-TEST FAILED: %v";
constexpr std::string_view kLogUnreadable = "QV1 self-test FAILED — vectors unreadable: %v";
constexpr std::string_view kLogNoKeys = "QV1 self-test FAILED — could not load the fixed test keys";

// Reading the document: a missing key reads as its empty value, a present key of the wrong
// type makes the document unreadable.
struct Reader {
  // Holds the first problem only. Reading goes on with empty values after it, so the caller must
  // look here before using what was read.
  std::optional<std::string> error;

  void fail(const std::string& where, const char* want) {
    if (!error) error = "vectors: " + where + " is not " + want;
  }
  const json* member(const json& obj, const char* key) {
    // A non-object, an absent key and an explicit JSON null all come back as nullptr, which the
    // typed readers turn into an empty value without recording an error.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  std::string str(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return {};
    if (!v->is_string()) {
      fail(where + "." + key, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  std::int64_t integer(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return 0;
    if (!v->is_number_integer()) {
      fail(where + "." + key, "an integer");
      return 0;
    }
    return v->get<std::int64_t>();
  }
  const json& object(const json& obj, const char* key) {
    // The fallback is static because the function returns a reference: callers hold it while they
    // iterate, and a local object would be gone by then.
    static const json kEmpty = json::object();
    const json* v = member(obj, key);
    if (!v) return kEmpty;
    if (!v->is_object()) {
      fail(key, "an object");
      return kEmpty;
    }
    return *v;
  }
  const json& array(const json& obj, const char* key) {
    static const json kEmpty = json::array();
    const json* v = member(obj, key);
    if (!v) return kEmpty;
    if (!v->is_array()) {
      fail(key, "an array");
      return kEmpty;
    }
    return *v;
  }
};

ByteView textBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Turns a failure into an empty array; callers then test for emptiness or let the key-size check
// in qv1Seal refuse it.
Bytes orEmpty(Result<Bytes> r) { return r ? std::move(r.value()) : Bytes{}; }

// The display code in lower case with a space for each hyphen: the typed variant.
std::string normalizationVariant(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-') out.push_back(' ');
    else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else out.push_back(c);
  }
  return out;
}

// The code with its last symbol replaced by the next symbol of the alphabet (the last one
// wraps to the first); none when the text does not end in an alphabet symbol.
std::optional<std::string> wrongCode(std::string_view code) {
  if (code.empty()) return std::nullopt;
  const std::size_t pos = kQv1CodeAlphabet.find(code.back());
  if (pos == std::string_view::npos) return std::nullopt;
  std::string out(code);
  // One symbol changes and the length stays the same, so the text keeps its form. Position 31 of a
  // 32-symbol alphabet gives (31 + 1) % 32 = 0.
  out.back() = kQv1CodeAlphabet[(pos + 1) % kQv1CodeAlphabet.size()];
  return out;
}

}  // namespace

Result<qv1Vectors> qv1DecodeVectors(std::string_view text) {
  // The false argument turns parser exceptions off; malformed text then gives a discarded value,
  // tested next.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error{"vectors: not valid JSON"};
  if (!doc.is_object()) return Error{"vectors: the document is not an object"};
  Reader r;
  qv1Vectors v;

  const json& keys = r.object(doc, "fixed_private_keys_hex");
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (!it->is_string()) {
      r.fail("fixed_private_keys_hex." + it.key(), "a string");
      continue;
    }
    v.FixedKeys[it.key()] = it->get<std::string>();
  }

  const json& hkdf = r.array(doc, "hkdf_rfc5869");
  for (std::size_t i = 0; i < hkdf.size(); ++i) {
    const json& c = hkdf[i];
    const std::string w = "hkdf_rfc5869[" + std::to_string(i) + "]";
    if (!c.is_object()) {
      r.fail(w, "an object");
      continue;
    }
    qv1Vectors::HKDFCase hc;
    hc.Name = r.str(c, "name", w);
    hc.IKMHex = r.str(c, "ikm_hex", w);
    hc.SaltHex = r.str(c, "salt_hex", w);
    hc.InfoHex = r.str(c, "info_hex", w);
    hc.L = r.integer(c, "L", w);
    hc.PRKHex = r.str(c, "prk_hex", w);
    hc.OKMHex = r.str(c, "okm_hex", w);
    v.HKDF.push_back(std::move(hc));
  }

  const json& p = r.object(doc, "pairing");
  auto& P = v.Pairing;
  P.Dev = r.str(p, "dev", "pairing");
  P.Hid = r.str(p, "hid", "pairing");
  P.NamePhone = r.str(p, "name_phone", "pairing");
  P.NameHost = r.str(p, "name_host", "pairing");
  P.CodeText = r.str(p, "code_text", "pairing");
  P.Code8Hex = r.str(p, "code8_hex", "pairing");
  P.SpkPhoneB64 = r.str(p, "spk_phone_b64", "pairing");
  P.SpkHostB64 = r.str(p, "spk_host_b64", "pairing");
  P.EpkPhoneB64 = r.str(p, "epk_phone_b64", "pairing");
  P.EpkHostB64 = r.str(p, "epk_host_b64", "pairing");
  P.ZHex = r.str(p, "Z_hex", "pairing");
  P.THHex = r.str(p, "TH_hex", "pairing");
  P.PRKHex = r.str(p, "PRK_hex", "pairing");
  P.MacPhoneB64 = r.str(p, "mac_phone_b64", "pairing");
  P.MacHostB64 = r.str(p, "mac_host_b64", "pairing");

  const json& s = r.object(doc, "session");
  auto& S = v.Session;
  S.NPhoneB64 = r.str(s, "n_phone_b64", "session");
  S.NHostB64 = r.str(s, "n_host_b64", "session");
  S.TagB64 = r.str(s, "tag_b64", "session");
  S.ZeeHex = r.str(s, "Zee_hex", "session");
  S.ZesHex = r.str(s, "Zes_hex", "session");
  S.ZseHex = r.str(s, "Zse_hex", "session");
  S.THHex = r.str(s, "TH_hex", "session");
  S.KP2HHex = r.str(s, "k_phone_to_host_hex", "session");
  S.KH2PHex = r.str(s, "k_host_to_phone_hex", "session");
  S.MacHostB64 = r.str(s, "mac_host_b64", "session");

  const json& lines = r.array(doc, "sealed_lines");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& l = lines[i];
    const std::string w = "sealed_lines[" + std::to_string(i) + "]";
    if (!l.is_object()) {
      r.fail(w, "an object");
      continue;
    }
    qv1Vectors::SealedLine sl;
    sl.Counter = r.integer(l, "counter", w);
    sl.JSON = r.str(l, "json", w);
    sl.NonceHex = r.str(l, "nonce_hex", w);
    sl.LineB64 = r.str(l, "line_b64", w);
    v.SealedLines.push_back(std::move(sl));
  }

  v.MustReject.InvalidPointSPKIB64 =
      r.str(r.object(doc, "must_reject"), "invalid_point_spki_b64", "must_reject");

  // One test here covers the reader calls of all sections above. A recorded error replaces the
  // whole result, so no partly filled set of vectors is returned.
  if (r.error) return Error{*r.error};
  return v;
}

// Logs nothing itself; the caller gets the line to write. Both early returns leave failures empty,
// and passed is assigned only at the end.
SelfTestOutcome qv1SelfTestDocument(std::string_view documentText) {
  SelfTestOutcome out;
  std::vector<std::string>& fails = out.failures;
  auto check = [&fails](bool ok, std::string name) {
    if (!ok) fails.push_back(std::move(name));
  };

  Result<qv1Vectors> decoded = qv1DecodeVectors(documentText);
  if (!decoded) {
    out.logLine = format(kLogUnreadable, decoded.error());
    return out;
  }
  const qv1Vectors& v = decoded.value();

  for (const auto& c : v.HKDF) {
    Result<Bytes> salt = hexDecode(c.SaltHex);
    Result<Bytes> ikm = hexDecode(c.IKMHex);
    Result<Bytes> info = hexDecode(c.InfoHex);
    std::optional<Bytes> prk;
    // Stays unset when the salt or key material is not valid hex, which fails both checks of the
    // case. The output is expanded from this computed PRK, not from the expected one.
    if (salt && ikm) prk = hkdfExtract(salt.value(), ikm.value());
    check(prk && hexEncode(*prk) == c.PRKHex, "HKDF PRK " + c.Name);
    const bool okm = prk && info && hexEncode(hkdfExpand(*prk, info.value(), c.L)) == c.OKMHex;
    check(okm, "HKDF OKM " + c.Name);
  }

  // A name missing from the document gives an empty view. Its scalar is not 32 bytes long, so
  // qv1PrivateKeyFromScalar refuses it and the run ends below as a key-loading failure.
  auto fixedKey = [&v](const char* name) {
    auto it = v.FixedKeys.find(name);
    return qv1PrivFromHex(it == v.FixedKeys.end() ? std::string_view() : it->second);
  };
  Result<PrivateKey> sPhone = fixedKey("s_phone");
  Result<PrivateKey> sHost = fixedKey("s_host");
  Result<PrivateKey> ePhone = fixedKey("e_phone");
  Result<PrivateKey> eHost = fixedKey("e_host");
  if (!sPhone || !sHost || !ePhone || !eHost) {
    // HKDF failures found so far are dropped: without the fixed keys the outcome is this single
    // message, not a list.
    out.failures.clear();
    out.logLine = std::string(kLogNoKeys);
    return out;
  }

  const Bytes spkPhone = orEmpty(qv1MarshalPublic(*sPhone));
  const Bytes spkHost = orEmpty(qv1MarshalPublic(*sHost));
  const Bytes epkPhone = orEmpty(qv1MarshalPublic(*ePhone));
  const Bytes epkHost = orEmpty(qv1MarshalPublic(*eHost));
  // An encoding failure arrives here as an empty array. The explicit emptiness test keeps it from
  // matching an empty or missing expected field.
  check(!spkPhone.empty() && base64Encode(spkPhone) == v.Pairing.SpkPhoneB64, "SPKI phone static");
  check(!epkHost.empty() && base64Encode(epkHost) == v.Pairing.EpkHostB64, "SPKI host ephemeral");

  Bytes code8;
  // A code that does not parse leaves code8 empty and the run goes on with that, so further
  // failures may follow from this one.
  if (Result<Bytes> c = qv1CodeBytes(v.Pairing.CodeText)) code8 = c.value();
  else fails.push_back("CODE8 parses");
  check(hexEncode(code8) == v.Pairing.Code8Hex, "CODE8");
  {
    Result<Bytes> variant = qv1CodeBytes(normalizationVariant(v.Pairing.CodeText));
    check(variant && hexEncode(variant.value()) == v.Pairing.Code8Hex, "code normalization");
  }

  // Hands over only the peer's public half, through publicKey(). An error becomes an unset value,
  // which fails the check that uses it.
  auto ecdh = [](const PrivateKey& own, const PrivateKey& peer) -> std::optional<SecretBytes> {
    Result<SecretBytes> z = qv1ECDH(own, peer.publicKey());
    if (!z) return std::nullopt;
    return std::move(z.value());
  };
  auto hexOf = [](const std::optional<SecretBytes>& z) {
    return z ? hexEncode(z->bytes()) : std::string();
  };

  const std::optional<SecretBytes> z = ecdh(*ePhone, *eHost);
  check(z && hexOf(z) == v.Pairing.ZHex, "pairing Z");

  // Everything but the code bytes is fixed, so two calls can differ only through the code. An
  // unset z is passed as an empty view.
  auto pairing = [&](ByteView codeBytes) {
    return qv1Pairing(PairingInput{.dev = v.Pairing.Dev,
                                   .hid = v.Pairing.Hid,
                                   .spkPhone = spkPhone,
                                   .namePhone = v.Pairing.NamePhone,
                                   .spkHost = spkHost,
                                   .epkPhone = epkPhone,
                                   .epkHost = epkHost,
                                   .nameHost = v.Pairing.NameHost,
                                   .z = z ? ByteView(z->bytes()) : ByteView(),
                                   .code8 = codeBytes});
  };
  Result<PairingResult> pr = pairing(code8);
  check(pr && hexEncode(pr->th) == v.Pairing.THHex, "pairing TH");
  check(pr && base64Encode(pr->macP) == v.Pairing.MacPhoneB64, "pairing mac_p");
  check(pr && base64Encode(pr->macH) == v.Pairing.MacHostB64, "pairing mac_h");

  // Shows that mac_p depends on the code: with one symbol changed and all else equal, the two
  // values must differ. The step is skipped when the text does not end in an alphabet symbol.
  if (std::optional<std::string> wrong = wrongCode(v.Pairing.CodeText)) {
    if (Result<Bytes> wrong8 = qv1CodeBytes(*wrong)) {
      Result<PairingResult> wr = pairing(wrong8.value());
      const bool same = wr && pr && qv1ConstantTimeEqual(wr->macP, pr->macP);
      check(!same, "a wrong code changes mac_p");
    }
  }

  Result<Bytes> nPhone = base64Decode(v.Session.NPhoneB64);
  Result<Bytes> nHost = base64Decode(v.Session.NHostB64);
  {
    // The tag needs the decoded nonce; if decoding failed, its error is carried on so that the
    // check below fails instead of reading a missing value.
    Result<Bytes> tag = nPhone ? qv1DeviceTag(nPhone.value(), spkPhone) : Result<Bytes>(nPhone.error());
    check(tag && base64Encode(tag.value()) == v.Session.TagB64, "device tag");
  }

  // The second letter of each name marks the phone's key and the third the host's, e for ephemeral
  // and s for static: Zes joins ePhone with sHost.
  const std::optional<SecretBytes> zee = ecdh(*ePhone, *eHost);
  const std::optional<SecretBytes> zes = ecdh(*ePhone, *sHost);
  const std::optional<SecretBytes> zse = ecdh(*sPhone, *eHost);
  check(zee && hexOf(zee) == v.Session.ZeeHex, "Zee");
  check(zes && hexOf(zes) == v.Session.ZesHex, "Zes");
  check(zse && hexOf(zse) == v.Session.ZseHex, "Zse");
  {
    // ECDH gives both sides the same secret, so swapping which party supplies the private key must
    // reproduce the values above.
    const std::optional<SecretBytes> zesHost = ecdh(*sHost, *ePhone);
    const std::optional<SecretBytes> zseHost = ecdh(*eHost, *sPhone);
    check(zesHost && hexOf(zesHost) == v.Session.ZesHex, "Zes from the host side");
    check(zseHost && hexOf(zseHost) == v.Session.ZseHex, "Zse from the host side");
  }

  {
    std::optional<SessionKeys> keys;
    // The inputs are dereferenced below, so all five must exist first. If one is missing, keys
    // stays unset and the three checks after this block fail.
    if (nPhone && nHost && zee && zes && zse) {
      Result<SessionKeys> k = qv1Session(SessionInput{.dev = v.Pairing.Dev,
                                                      .hid = v.Pairing.Hid,
                                                      .spkPhone = spkPhone,
                                                      .spkHost = spkHost,
                                                      .epkPhone = epkPhone,
                                                      .epkHost = epkHost,
                                                      .nPhone = nPhone.value(),
                                                      .nHost = nHost.value(),
                                                      .zee = zee->bytes(),
                                                      .zes = zes->bytes(),
                                                      .zse = zse->bytes()});
      if (k) keys = std::move(k.value());
    }
    check(keys && hexEncode(keys->kC2H.bytes()) == v.Session.KP2HHex, "k phone->host");
    check(keys && hexEncode(keys->kH2C.bytes()) == v.Session.KH2PHex, "k host->phone");
    check(keys && base64Encode(keys->macH) == v.Session.MacHostB64, "session mac_h");
  }

  {
    // The document's own key, so each line is checked independently of the schedule.
    SecretBytes key(orEmpty(hexDecode(v.Session.KP2HHex)));
    // A key field that is not valid hex leaves an empty key, which qv1Seal rejects for its size,
    // so each line is then reported as failed.
    for (const auto& line : v.SealedLines) {
      const auto counter = static_cast<std::uint64_t>(line.Counter);
      // Calls qv1Seal rather than qv1SealCounted, so the document chooses the counter of each line
      // and nothing is advanced.
      Result<Bytes> sealed = qv1Seal(textBytes(line.JSON), key.bytes(), kQv1PrefixPhoneToHost, counter);
      // Prefix and counter fix the nonce, so sealing is repeatable and can be compared as text. A
      // 10-byte message gives a 64-byte frame plus a 16-byte tag, 80 bytes before Base64.
      check(sealed && base64Encode(sealed.value()) == line.LineB64,
            format("sealed line %d", line.Counter));
      if (!sealed) continue;
      Result<Bytes> back = qv1Open(sealed.value(), key.bytes(), kQv1PrefixPhoneToHost, counter);
      check(back && toString(back.value()) == line.JSON, format("round trip %d", line.Counter));
      // The prefix fills the first four nonce bytes, so opening with the other direction's prefix
      // under the same key and counter must fail the tag check.
      Result<Bytes> wrongDir = qv1Open(sealed.value(), key.bytes(), kQv1PrefixHostToPhone, counter);
      check(!wrongDir, format("direction separation %d", line.Counter));
    }
  }

  {
    Result<Bytes> der = base64Decode(v.MustReject.InvalidPointSPKIB64);
    bool accepted = false;
    if (der) {
      // Rejection may come from qv1ParsePublic or from qv1ECDH; only a key that gets through both
      // counts as accepted.
      if (Result<PublicKey> pk = qv1ParsePublic(der.value())) accepted = qv1ECDH(*ePhone, *pk).ok();
    }
    check(!accepted, "the invalid point is rejected");
  }

  out.passed = fails.empty();
  out.logLine = out.passed ? std::string(kLogPassed)
                           : format(kLogFailedList, std::span<const std::string>(fails));
  return out;
}

// Runs the checks on the built-in document, logs the single result line whatever the outcome, and
// hands the flag to the caller.
bool qv1SelfTest() {
  SelfTestOutcome r = qv1SelfTestDocument(qv1VectorDocument());
  logLine(r.logLine);
  return r.passed;
}

}  // namespace qv
