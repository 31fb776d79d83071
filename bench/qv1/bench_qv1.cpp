// Cost of the secure channel against the bare OpenSSL work it is made of, measured in the same
// run so the ratio holds on a busy machine:
//   a sealed line (seal + open of a 60-byte message) against raw AES-256-GCM on the 64-byte
//   frame, and a full session derivation against the bare key generation and three ECDH.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "qv1/qv1.h"

namespace {

using namespace qv;

const Bytes kKey(32, 0x42);
const Bytes kMessage(60, 'm');  // fills the 64-byte frame exactly

void BM_SealedLine60(benchmark::State& state) {
  std::uint64_t counter = 0;
  for (auto _ : state) {
    Result<Bytes> sealed = qv1Seal(kMessage, kKey, kQv1PrefixPhoneToHost, counter);
    Result<Bytes> opened = qv1Open(sealed.value(), kKey, kQv1PrefixPhoneToHost, counter);
    benchmark::DoNotOptimize(opened.value().data());
    ++counter;
  }
}
BENCHMARK(BM_SealedLine60);

// The floor: encrypt and decrypt the same 64-byte frame with the EVP interface, one context
// per operation and the cipher fetched once, as any careful direct use would.
void BM_RawGcm64(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Bytes frame(64, 0);
  frame[3] = 60;
  std::copy(kMessage.begin(), kMessage.end(), frame.begin() + 4);
  Bytes ct(64), pt(64), tag(16);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const Bytes nonce = qv1Nonce(kQv1PrefixPhoneToHost, counter);
    int n = 0, f = 0;
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(e, cipher, kKey.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(e, ct.data(), &n, frame.data(), 64);
    EVP_EncryptFinal_ex(e, ct.data() + n, &f);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(d, cipher, kKey.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(d, pt.data(), &n, ct.data(), 64);
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(d, pt.data() + n, &f) != 1) state.SkipWithError("raw GCM failed");
    EVP_CIPHER_CTX_free(d);
    benchmark::DoNotOptimize(pt.data());
    ++counter;
  }
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_RawGcm64);

// The host's side of a session start: one fresh ephemeral key, three key agreements and the
// key schedule (the phone's keys are parsed once beforehand, as the handshake does before).
void BM_SessionDerivation(benchmark::State& state) {
  const PrivateKey hostStatic = qv1GenerateKey().value();
  const Bytes spkHost = qv1MarshalPublic(hostStatic).value();
  const Bytes spkPhone = qv1MarshalPublic(qv1GenerateKey().value()).value();
  const Bytes epkPhone = qv1MarshalPublic(qv1GenerateKey().value()).value();
  const PublicKey phoneStatic = qv1ParsePublic(spkPhone).value();
  const PublicKey phoneEphemeral = qv1ParsePublic(epkPhone).value();
  const Bytes nPhone(16, 1), nHost(16, 2);
  for (auto _ : state) {
    PrivateKey e = qv1GenerateKey().value();
    const Bytes epkHost = qv1MarshalPublic(e).value();
    SecretBytes zee = qv1ECDH(e, phoneEphemeral).value();
    SecretBytes zes = qv1ECDH(hostStatic, phoneEphemeral).value();
    SecretBytes zse = qv1ECDH(e, phoneStatic).value();
    Result<SessionKeys> k = qv1Session({.dev = "phone", .hid = "cd35c0433312ff7d0831ed65b3e3f567",
                                        .spkPhone = spkPhone, .spkHost = spkHost,
                                        .epkPhone = epkPhone, .epkHost = epkHost,
                                        .nPhone = nPhone, .nHost = nHost, .zee = zee.bytes(),
                                        .zes = zes.bytes(), .zse = zse.bytes()});
    benchmark::DoNotOptimize(k.value().macH.data());
  }
}
BENCHMARK(BM_SessionDerivation);

void rawDerive(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  std::size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, out, &len);
  EVP_PKEY_CTX_free(ctx);
}

// The floor: one P-256 key generation and three derivations straight through EVP.
void BM_RawKeygenAndThreeEcdh(benchmark::State& state) {
  EVP_PKEY* hostStatic = EVP_EC_gen("P-256");
  EVP_PKEY* phoneStatic = EVP_EC_gen("P-256");
  EVP_PKEY* phoneEphemeral = EVP_EC_gen("P-256");
  unsigned char z[3][32];
  for (auto _ : state) {
    EVP_PKEY* e = EVP_EC_gen("P-256");
    rawDerive(e, phoneEphemeral, z[0]);
    rawDerive(hostStatic, phoneEphemeral, z[1]);
    rawDerive(e, phoneStatic, z[2]);
    benchmark::DoNotOptimize(z);
    EVP_PKEY_free(e);
  }
  EVP_PKEY_free(hostStatic);
  EVP_PKEY_free(phoneStatic);
  EVP_PKEY_free(phoneEphemeral);
}
BENCHMARK(BM_RawKeygenAndThreeEcdh);

// Prints the usual table and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perIteration;
  std::map<std::string, bool> haveMedian;
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: the machines this runs on are shared, and wall time there mostly measures
    // waiting. With repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        perIteration[name] = r.GetAdjustedCPUTime();
        haveMedian[name] = true;
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !haveMedian[name]) {
        perIteration[name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printRatio(const RatioReporter& r, const char* what, const char* ours, const char* floor,
                double goal) {
  auto a = r.perIteration.find(ours);
  auto b = r.perIteration.find(floor);
  if (a == r.perIteration.end() || b == r.perIteration.end() || b->second <= 0) return;
  const double ratio = a->second / b->second;
  std::printf("%-40s %.3fx the raw cost (goal <= %.1fx): %s\n", what, ratio, goal,
              ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  printRatio(reporter, "sealed line (seal + open, 60 bytes)", "BM_SealedLine60", "BM_RawGcm64", 1.5);
  printRatio(reporter, "session derivation", "BM_SessionDerivation", "BM_RawKeygenAndThreeEcdh", 1.2);
  return 0;
}
