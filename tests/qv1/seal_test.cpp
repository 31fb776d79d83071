// Sealed lines: frame layout, sizes, nonces, counters, direction separation and every way a
// line fails to open.
#include <sys/mman.h>

#include <openssl/evp.h>

#include "qv1/qv1.h"
#include "testutil.h"

namespace qv {
namespace {

const Bytes kKey = test::hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
// Differs from kKey in the first byte only, so the wrong-key case also shows that this byte takes
// part in the cipher key.
const Bytes kOtherKey = test::hex("00a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");

// Raw AES-256-GCM with OpenSSL, to look inside sealed bytes and to forge frames.
Bytes rawGcm(bool encrypt, const Bytes& key, const Bytes& nonce, const Bytes& in,
             Bytes* tag = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The tag is an output when encrypting and a required input when decrypting. The buffer has 16
  // spare bytes, and the final resize trims it to what was actually written.
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr);
  // On decryption the expected tag has to be set before the final call, which is the step that
  // checks it.
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  const int ok = EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  // For decryption this also proves that the tag matched, so the frames read through this helper
  // are authenticated.
  EXPECT_EQ(ok, 1) << "raw GCM";
  out.resize(static_cast<std::size_t>(n + f));
  if (encrypt && tag) {
    tag->resize(16);
    // The tag exists only after the final call has succeeded in finishing the encryption.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A sealed line made by hand from any frame bytes.
Bytes forge(const Bytes& frame, std::string_view prefix, std::uint64_t counter) {
  Bytes tag;
  // Nothing checks the frame here, so a malformed one still gets a valid tag. That lets the tests
  // get past authentication and reach the frame parsing in qv1Open.
  Bytes sealed = rawGcm(true, kKey, qv1Nonce(prefix, counter), frame, &tag);
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

TEST(SealedLines, Nonces) {
  // A nonce is the four ASCII bytes of the prefix followed by the counter as 8 big-endian bytes,
  // 12 in all; QVCH gives 51564348.
  EXPECT_EQ(hexEncode(qv1Nonce("QVCH", 0)), "515643480000000000000000");
  EXPECT_EQ(hexEncode(qv1Nonce("QVCH", 1)), "515643480000000000000001");
  EXPECT_EQ(hexEncode(qv1Nonce("QVHC", 0xffffffffULL)), "5156484300000000ffffffff");
  EXPECT_EQ(hexEncode(qv1Nonce("QVHC", 0x0102030405060708ULL)), "515648430102030405060708");
}

TEST(SealedLines, FrameAndLineSizes) {
  const struct {
    std::size_t message, frame, line;
  } cases[] = {
      {0, 64, 108},  {12, 64, 108},  {60, 64, 108},  {61, 128, 192},
      {124, 128, 192}, {125, 192, 280}, {1000, 1024, 1388},
  };
  // The frame is the smallest multiple of 64 that holds 4 length bytes and the message. 60 bytes
  // fill 64 exactly, while 61 need 65 and go to 128. With the 16-byte tag that makes 80 or 144
  // bytes, or 108 and 192 base64 characters.
  for (const auto& c : cases) {
    const Bytes msg(c.message, 'm');
    Result<Bytes> sealed = qv1Seal(msg, kKey, "QVHC", 7);
    ASSERT_TRUE(sealed) << c.message;
    EXPECT_EQ(sealed->size(), c.frame + 16) << c.message;
    EXPECT_EQ(base64Encode(sealed.value()).size(), c.line) << c.message;

    // Inside: 4-byte big-endian length, the message, zero padding.
    Bytes tag(sealed->end() - 16, sealed->end());
    const Bytes frame = rawGcm(false, kKey, qv1Nonce("QVHC", 7),
                               Bytes(sealed->begin(), sealed->end() - 16), &tag);
    ASSERT_EQ(frame.size(), c.frame);
    Bytes want = {static_cast<std::uint8_t>(c.message >> 24), static_cast<std::uint8_t>(c.message >> 16),
                  static_cast<std::uint8_t>(c.message >> 8), static_cast<std::uint8_t>(c.message)};
    want.insert(want.end(), msg.begin(), msg.end());
    // Growing to the frame size fills the rest with zeros, so the comparison checks every padding
    // byte as well.
    want.resize(c.frame, 0);
    EXPECT_EQ(frame, want) << c.message;
  }
}

TEST(SealedLines, TwelveByteMessageLayout) {
  const Bytes msg = toBytes("{\"t\":\"ping\"}");
  ASSERT_EQ(msg.size(), 12u);
  const Bytes sealed = qv1Seal(msg, kKey, "QVCH", 0).value();
  Bytes tag(sealed.end() - 16, sealed.end());
  const Bytes frame = rawGcm(false, kKey, qv1Nonce("QVCH", 0), Bytes(sealed.begin(), sealed.end() - 16), &tag);
  Bytes want = {0x00, 0x00, 0x00, 0x0c};
  want.insert(want.end(), msg.begin(), msg.end());
  // 4 length bytes, 12 message bytes and 48 zeros make the 64-byte frame.
  want.insert(want.end(), 48, 0x00);
  EXPECT_EQ(frame, want);
  EXPECT_EQ(qv1Open(sealed, kKey, "QVCH", 0).value(), msg);
}

TEST(SealedLines, OpeningIsBoundToKeyDirectionAndCounter) {
  const Bytes msg = toBytes("{\"c\":\"\xc3\xa9\",\"t\":\"key\"}");
  const Bytes sealed = qv1Seal(msg, kKey, "QVCH", 5).value();
  EXPECT_EQ(qv1Open(sealed, kKey, "QVCH", 5).value(), msg);
  // qv1Open takes the counter by value and gives the same answer twice; refusing replays is the
  // work of qv1OpenCounted, which advances a counter.
  EXPECT_EQ(qv1Open(sealed, kKey, "QVCH", 5).value(), msg) << "opening is repeatable";
  const struct {
    const char* name;
    Bytes key;
    std::string_view prefix;
    std::uint64_t counter;
  } wrong[] = {
      {"other direction", kKey, "QVHC", 5},
      {"next counter", kKey, "QVCH", 6},
      {"previous counter", kKey, "QVCH", 4},
      {"counter differing above 32 bits", kKey, "QVCH", 5 + (std::uint64_t{1} << 40)},
      {"other key", kOtherKey, "QVCH", 5},
  };
  // The case with 2^40 added has the same low 32 bits as counter 5, so a nonce that kept only
  // those bits would wrongly open it.
  for (const auto& w : wrong) {
    Result<Bytes> r = qv1Open(sealed, w.key, w.prefix, w.counter);
    ASSERT_FALSE(r) << w.name;
    EXPECT_EQ(r.error().text, "qv1: decrypt failed") << w.name;
  }
}

TEST(SealedLines, DamagedAndForgedFrames) {
  const Bytes good = qv1Seal(toBytes("{\"t\":\"ping\"}"), kKey, "QVCH", 0).value();
  // A 64-byte frame and the 16-byte tag.
  ASSERT_EQ(good.size(), 80u);
  Bytes lengthTooLarge = {0x00, 0x00, 0x00, 0x3d};  // claims 61 bytes, 60 follow
  lengthTooLarge.resize(64, 'x');
  Bytes nonZeroPadding = {0x00, 0x00, 0x00, 0x02, '{', '}'};
  nonZeroPadding.resize(64, 0xee);
  Bytes shortFrame = {0x00, 0x00, 0x00};
  Bytes oddFrame = {0x00, 0x00, 0x00, 0x02, '{', '}', 0x00};  // not a multiple of 64
  Bytes flippedTag = good;
  flippedTag[79] ^= 0x01;
  Bytes flippedBody = good;
  // Byte 3 encrypts the low byte of the length field. GCM carries a flipped bit straight into the
  // plaintext, so 12 would read as 13, but the tag check fails first.
  flippedBody[3] ^= 0x01;

  const struct {
    const char* name;
    Bytes sealed;
    const char* message;  // nullptr: "qv1: decrypt failed"
  } cases[] = {
      {"length field past the frame", forge(lengthTooLarge, "QVCH", 0), nullptr},
      {"non-zero padding still opens", forge(nonZeroPadding, "QVCH", 0), "{}"},
      {"frame shorter than the length field", forge(shortFrame, "QVCH", 0), nullptr},
      {"frame of odd size opens", forge(oddFrame, "QVCH", 0), "{}"},
      {"empty frame", forge(Bytes{}, "QVCH", 0), nullptr},
      {"changed tag", flippedTag, nullptr},
      {"changed ciphertext", flippedBody, nullptr},
      {"shorter than a tag", Bytes(15, 0), nullptr},
      {"nothing", Bytes{}, nullptr},
      {"truncated by one byte", Bytes(good.begin(), good.end() - 1), nullptr},
  };
  // The forged frames carry valid tags, so their outcome depends on the length field alone: it
  // must be complete and fit in the frame. Neither the padding content nor a multiple of 64 is
  // required to open one.
  for (const auto& c : cases) {
    Result<Bytes> r = qv1Open(c.sealed, kKey, "QVCH", 0);
    if (c.message) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(toString(r.value()), c.message) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, "qv1: decrypt failed") << c.name;
    }
  }
}

TEST(SealedLines, KeysThatAreNotAes256KeysAreRefusedByBothSides) {
  // 16 bytes would be a proper AES-128 key, so this size shows that the length is checked against
  // AES-256 and does not select a smaller cipher.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    const Bytes key(size, 0x01);
    Result<Bytes> s = qv1Seal(toBytes("{}"), key, "QVCH", 0);
    ASSERT_FALSE(s) << size;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(s.error().text.rfind("qv1: ", 0), 0u) << s.error().text;
    EXPECT_NE(s.error().text, "qv1: decrypt failed");
    // 80 bytes is the size of a real sealed line, so the input is not refused for being too short
    // before the key is looked at.
    Result<Bytes> o = qv1Open(Bytes(80, 0), key, "QVCH", 0);
    ASSERT_FALSE(o) << size;
    EXPECT_NE(o.error().text, "qv1: decrypt failed") << "a key error is not an authentication failure";
  }
}

// --- Counted lines: what an open session does per direction. --------------------------------

TEST(SealedLines, CountedLinesRoundTripInOrder) {
  // Each direction keeps its own counter, passed by reference. A successful call uses the current
  // value for the nonce and then adds one, so both ends stay in step only if lines are opened in
  // the order they were sealed.
  std::uint64_t sendCounter = 0, receiveCounter = 0;
  const char* msgs[] = {"{\"t\":\"ping\"}", "{\"t\":\"text\",\"s\":\"hi\"}", "{}"};
  std::vector<std::string> lines;
  for (const char* m : msgs) {
    Result<std::string> line = qv1SealCounted(toBytes(m), kKey, "QVCH", sendCounter);
    ASSERT_TRUE(line);
    lines.push_back(line.value());
  }
  EXPECT_EQ(sendCounter, 3u);
  // The first line uses counter 0: it opens on its own with qv1Open at 0.
  EXPECT_EQ(toString(qv1Open(base64Decode(lines[0]).value(), kKey, "QVCH", 0).value()), msgs[0]);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    Result<Bytes> m = qv1OpenCounted(lines[i], kKey, "QVCH", receiveCounter);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(toString(m.value()), msgs[i]);
  }
  EXPECT_EQ(receiveCounter, 3u);
}

TEST(SealedLines, ReplayedReorderedAndCrossDirectionLinesFail) {
  std::uint64_t send = 0;
  const std::string l0 = qv1SealCounted(toBytes("{\"n\":0}"), kKey, "QVCH", send).value();
  const std::string l1 = qv1SealCounted(toBytes("{\"n\":1}"), kKey, "QVCH", send).value();
  std::uint64_t hostSend = 0;
  // Same key, same text and same counter 0 as the first phone line; only the prefix differs, and
  // that alone must keep the directions apart.
  const std::string fromHost = qv1SealCounted(toBytes("{\"n\":0}"), kKey, "QVHC", hostSend).value();

  std::uint64_t recv = 0;
  // This line was sealed under counter 1 while the receiver still stands at 0, so the nonces
  // differ and the tag does not match.
  EXPECT_EQ(qv1OpenCounted(l1, kKey, "QVCH", recv).error().text, "qv1: decrypt failed") << "reordered";
  EXPECT_EQ(recv, 0u) << "a failed open leaves the counter";
  EXPECT_EQ(qv1OpenCounted(fromHost, kKey, "QVCH", recv).error().text, "qv1: decrypt failed")
      << "a host line is never accepted as a phone line";
  ASSERT_TRUE(qv1OpenCounted(l0, kKey, "QVCH", recv));
  // The first success moved the receiver to 1, so the same line is now tried under a different
  // nonce.
  EXPECT_EQ(qv1OpenCounted(l0, kKey, "QVCH", recv).error().text, "qv1: decrypt failed") << "replayed";
  EXPECT_EQ(recv, 1u);
  // The earlier failures did no lasting damage: the next line in order still opens.
  EXPECT_TRUE(qv1OpenCounted(l1, kKey, "QVCH", recv));
}

TEST(SealedLines, LineTextThatIsNotBase64) {
  std::uint64_t send = 0;
  const std::string good = qv1SealCounted(toBytes("{}"), kKey, "QVCH", send).value();
  // 80 sealed bytes end in a single padding sign. Replacing the last two characters with "A="
  // keeps the text well-formed base64 but changes the end of the tag, so that line fails in
  // authentication and not in decoding.
  const std::string bad[] = {"", "not base64!", good.substr(0, good.size() - 1),
                             good.substr(0, good.size() - 2) + "A=", " " + good};
  for (const std::string& line : bad) {
    std::uint64_t recv = 0;
    Result<Bytes> r = qv1OpenCounted(line, kKey, "QVCH", recv);
    ASSERT_FALSE(r) << line;
    // Undecodable text gives the same error as a failed tag, and the counter stays put in both
    // cases.
    EXPECT_EQ(r.error().text, "qv1: decrypt failed") << line;
    EXPECT_EQ(recv, 0u);
  }
}

TEST(SealedLines, CounterExhaustion) {
  // Reached by setting the counter, as a session that carried 2^32 lines would have it.
  std::uint64_t send = kQv1CounterLimit - 1;
  // The limit is exclusive: 2^32 - 1 is the last counter that seals, and this call leaves the
  // counter at the limit itself.
  Result<std::string> last = qv1SealCounted(toBytes("{}"), kKey, "QVHC", send);
  ASSERT_TRUE(last) << "counter 2^32 - 1 is still usable";
  EXPECT_EQ(send, kQv1CounterLimit);
  Result<std::string> over = qv1SealCounted(toBytes("{}"), kKey, "QVHC", send);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "qv1: counter exhausted");
  EXPECT_EQ(send, kQv1CounterLimit) << "the counter stays where it is";

  std::uint64_t recv = kQv1CounterLimit - 1;
  ASSERT_TRUE(qv1OpenCounted(last.value(), kKey, "QVHC", recv));
  EXPECT_EQ(recv, kQv1CounterLimit);
  // Even a line that would authenticate under counter 2^32 is refused before decryption.
  const std::string beyond = base64Encode(qv1Seal(toBytes("{}"), kKey, "QVHC", kQv1CounterLimit).value());
  // qv1Seal accepted counter 2^32 above, so the limit belongs to the counted functions. The
  // differing error text shows that the check came before decryption.
  Result<Bytes> r = qv1OpenCounted(beyond, kKey, "QVHC", recv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "qv1: counter exhausted");
  // At the largest 64-bit value an increment would wrap to 0 and repeat old nonces, so the check
  // must cover everything from the limit upwards, not just the limit itself.
  std::uint64_t huge = ~std::uint64_t{0};
  EXPECT_EQ(qv1OpenCounted(beyond, kKey, "QVHC", huge).error().text, "qv1: counter exhausted");
}

TEST(SealedLines, MessageBeyondFourGibibytesIsRefused) {
  // Address space for 2^32 bytes that is never touched: the length is refused before reading.
  const std::size_t size = (std::size_t{1} << 32);
  // PROT_NONE makes a read of the mapping fault, so a seal that touched the message before
  // checking its length would crash the test.
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Result<Bytes> r = qv1Seal(ByteView(static_cast<const std::uint8_t*>(p), size), kKey, "QVHC", 0);
  // The mapping is released before the assertions, because a failing ASSERT returns from the test
  // at once. 2^32 is the first length that does not fit the 4-byte length field.
  munmap(p, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "qv1: frame too long");
}

TEST(SealedLines, FailedSealLeavesTheCounter) {
  std::uint64_t send = 3;
  // The 16-byte key makes sealing fail. If the counter moved anyway, the next good line would use
  // 4 while the receiver still waits for 3, and no later line would open.
  Result<std::string> r = qv1SealCounted(toBytes("{}"), Bytes(16, 1), "QVHC", send);
  ASSERT_FALSE(r);
  EXPECT_EQ(send, 3u);
}

}  // namespace
}  // namespace qv
