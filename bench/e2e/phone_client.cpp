/*
 * Drives one run against a real host over loopback, with calls that build on one another. The
 * program first makes sure it sits in a private network namespace, then HostProcess::start()
 * spawns the host and learns its port. pair() opens its own connection to that port and stores the
 * host's key and id in the Phone; openSession() needs those two values and turns a second
 * connection into session keys; sealLine() then encrypts with them. Handshake messages travel as
 * JSON lines through Conn, and a failed step shows up as a false or empty result.
 */
#include "phone_client.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace qv::bench {

std::string defaultHostBinary() { return QUORVEL_HOST_SIM; }

bool onlyLoopback() {
  // Asked over netlink, so the answer is about this process's own namespace.
  struct if_nameindex* list = if_nameindex();
  // A failed query counts as not private, so the caller refuses to go on instead of letting the
  // host advertise.
  if (!list) return false;
  bool only = true;
  for (struct if_nameindex* i = list; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0) only = false;
  if_freenameindex(list);
  return only;
}

bool enterPrivateNetns(const char* program, int argc, char** argv) {
  if (onlyLoopback()) return true;
  if (getenv("QUORVEL_BENCH_IN_NETNS")) {
    std::fprintf(stderr, "%s: no private network namespace; not starting the host\n", program);
    return false;
  }
  // The mark survives the exec. If the second pass still finds another interface, it stops at the
  // check above instead of executing the runner again without end.
  setenv("QUORVEL_BENCH_IN_NETNS", "1", 1);
  std::vector<char*> args;
  std::string runner = QUORVEL_NETNS_RUN;
  args.push_back(runner.data());
  // The runner gets the whole original command after its own name: "bench --x" becomes {runner,
  // "bench", "--x", nullptr}.
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(runner.c_str(), args.data());
  std::fprintf(stderr, "%s: netns-run: %s\n", program, std::strerror(errno));
  return false;
}

// ---------------------------------------------------------------------------------------------
// The host process.

bool HostProcess::start() {
  std::string tmpl = opts_.dirBase + "/" + opts_.dirPrefix + "-XXXXXX";
  // mkdtemp fills in the X's in place. dir_ is set only after it succeeds, so the destructor has
  // nothing to remove when it fails.
  if (!mkdtemp(tmpl.data())) return false;
  dir_ = tmpl;
  codeFile_ = dir_ + "/code.txt";
  node_ = dir_ + "/uinput.events";
  // The empty file exists before the host starts, so eventBytes() has something to measure from
  // the beginning.
  std::ofstream(node_).close();
  std::vector<std::string> env = {
      "PATH=/nonexistent",  // no desktop-notification program: not part of what is measured
      "HOME=" + dir_,
      "XDG_CONFIG_HOME=" + dir_ + "/config",
      "QUORVEL_QV1_TEST_CODE_FILE=" + codeFile_,
      "QUORVEL_SIM_UINPUT=" + node_,
      "QUORVEL_LAYOUT=us",
      "TZ=UTC",
  };
  env.insert(env.end(), opts_.extraEnv.begin(), opts_.extraEnv.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 loses the close-on-exec flag and stays open in the host, while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {opts_.binary, "-no-tray"};
  std::vector<char*> argv, envp;
  // Pointers are taken only once args and env are complete, because a growing vector would move
  // its strings and leave them dangling. Both vectors must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, opts_.binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end open, reading the pipe would never reach end of file,
  // even after the host had exited.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    return false;
  }
  // Read the output until the listening line, then keep draining it so the host never blocks
  // on a full pipe.
  FILE* f = fdopen(out[0], "r");
  static const std::regex kPort(
      "Quorvel Host running\\. Listening on port (\\d+), (?:advertising _hsbtk\\._tcp|not "
      "advertised)\\.");
  char buf[4096];
  while (fgets(buf, sizeof buf, f)) {
    std::cmatch m;
    // Either ending of the line matches. "Listening on port 4242, not advertised." captures
    // "4242", so port_ becomes 4242.
    if (std::regex_search(buf, m, kPort)) {
      port_ = std::stoi(m[1].str());
      break;
    }
  }
  // The thread takes over f and closes it. It ends when the host's end of the pipe closes, which
  // is also the case if the host quit before the listening line; port_ is then still 0 and start()
  // returns false.
  drain_ = std::thread([this, f] {
    char b[4096];
    while (fgets(b, sizeof b, f) != nullptr) continue;
    fclose(f);
  });
  return port_ > 0;
}

int HostProcess::openSockets() const {
  int n = 0;
  std::error_code ec;
  // With the error code form, an unreadable directory gives an empty range and a count of 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(entry.path(), gone);
    // Socket descriptors link to names such as "socket:[12345]". A descriptor closed between the
    // listing and this read sets `gone` and is skipped.
    if (!gone && target.native().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// The order matters: the drain thread finishes only after the host lets go of its output, so the
// host is signalled and reaped before the join. The directory goes last, when the host can no
// longer write to it. The pid check also keeps kill() from getting -1, which would signal every
// process it may.
HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, opts_.stopSignal);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (drain_.joinable()) drain_.join();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string HostProcess::code() const {
  std::ifstream f(codeFile_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::uintmax_t HostProcess::eventBytes() const {
  std::error_code ec;
  // On an error file_size returns the largest uintmax_t value, not 0.
  return std::filesystem::file_size(node_, ec);
}

long HostProcess::statusKiB(const std::string& field) const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon makes the name match whole. For "VmRSS:   1234 kB" strtol starts after the colon,
    // skips the blanks and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

long HostProcess::pssKiB() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps longer names such as "Pss_Anon:" from matching; 4 is the length of "Pss:".
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The line connection.

Conn::Conn(int port, int readTimeoutSeconds) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (readTimeoutSeconds > 0) {
    timeval tv{readTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // If socket() failed, fd_ is -1 and connect fails too, so ok_ covers both cases.
  ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

// write() may take only part of the data, so the view shrinks by what was accepted until nothing
// is left. An empty view succeeds without writing.
bool Conn::writeAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd_, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One read may bring several lines or part of one. With "ab\ncd" buffered, the first call returns
// "ab" and sets pos_ to 3; the next finds no newline after that and reads more. On failure the
// partial line stays in buf_.
bool Conn::readLine(std::string& line) {
  while (true) {
    const auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return true;
    }
    char b[65536];
    const ssize_t n = read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

nlohmann::json Conn::readJson() {
  std::string line;
  // This gives a null value, while bad JSON gives a discarded one without throwing. Neither is an
  // object, which is what the handshakes test.
  if (!readLine(line)) return {};
  return nlohmann::json::parse(line, nullptr, false);
}

Bytes b64(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  auto r = base64Decode(j[key].get<std::string>());
  return r ? *r : Bytes{};
}

// ---------------------------------------------------------------------------------------------
// The phone.

Phone::Phone(std::string d, std::string n)
    : dev(std::move(d)), name(std::move(n)), key(*qv1GenerateKey()), spk(*qv1MarshalPublic(key)) {}

bool pair(Phone& p, const HostProcess& host, int readTimeoutSeconds) {
  Conn c(host.port(), readTimeoutSeconds);
  if (!c.ok()) return false;
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  c.send(Frame{{"t", std::string("pair.begin")}, {"dev", p.dev}, {"spk", base64Encode(p.spk)},
               {"epk", base64Encode(epk)}, {"name", p.name}, {"plat", std::string("bench")}});
  auto hi = c.readJson();
  if (!hi.is_object() || hi.value("t", "") != "pair.hi") return false;
  Bytes spkHost = b64(hi, "spk"), epkHost = b64(hi, "epk");
  auto epkHostKey = qv1ParsePublic(epkHost);
  if (!epkHostKey) return false;
  // The shared secret comes from the two ephemeral keys alone; the lasting keys enter the pairing
  // input only as public bytes.
  auto z = qv1ECDH(eph, *epkHostKey);
  auto code8 = qv1CodeBytes(host.code());
  if (!z || !code8) return false;
  const std::string hid = hi.value("hid", ""), hostName = hi.value("name", "");
  PairingInput in;
  in.dev = p.dev;
  in.hid = hid;
  in.spkPhone = p.spk;
  in.namePhone = p.name;
  in.spkHost = spkHost;
  in.epkPhone = epk;
  in.epkHost = epkHost;
  in.nameHost = hostName;
  in.z = z->bytes();
  in.code8 = *code8;
  auto macs = qv1Pairing(in);
  if (!macs) return false;
  c.send(Frame{{"t", std::string("pair.conf")}, {"mac", base64Encode(macs->macP)}});
  auto ok = c.readJson();
  if (!ok.is_object() || ok.value("t", "") != "pair.ok") return false;
  // The Phone is changed only after the host's code checks out, so a failed pairing leaves its
  // earlier spkHost and hid in place.
  if (!qv1ConstantTimeEqual(b64(ok, "mac"), macs->macH)) return false;
  p.spkHost = spkHost;
  p.hid = hid;
  return true;
}

bool openSession(const Phone& p, Conn& c, Session& s) {
  PrivateKey eph = *qv1GenerateKey();
  Bytes epk = *qv1MarshalPublic(eph);
  Bytes n = *qv1RandomBytes(16);
  // The hello carries this tag, made from the fresh nonce and the phone's public key, and neither
  // dev nor spk. The host has to find the phone by trying its known keys against the tag.
  Bytes tag = *qv1DeviceTag(n, p.spk);
  c.send(Frame{{"t", std::string("hello")}, {"v", std::int64_t{2}}, {"name", p.name},
               {"qv", std::int64_t{1}}, {"tag", base64Encode(tag)}, {"n", base64Encode(n)},
               {"epk", base64Encode(epk)}});
  auto hi = c.readJson();
  if (!hi.is_object() || hi.value("t", "") != "hi") return false;
  Bytes epkHost = b64(hi, "epk"), nHost = b64(hi, "n");
  auto epkHostKey = qv1ParsePublic(epkHost);
  auto spkHostKey = qv1ParsePublic(p.spkHost);
  if (!epkHostKey || !spkHostKey) return false;
  // The host reaches the same three secrets from the opposite halves: zes pairs the phone's
  // ephemeral key with the host's lasting one, zse the reverse. Swapping them would give the two
  // sides different keys.
  auto zee = qv1ECDH(eph, *epkHostKey);
  auto zes = qv1ECDH(eph, *spkHostKey);
  auto zse = qv1ECDH(p.key, *epkHostKey);
  if (!zee || !zes || !zse) return false;
  SessionInput in;
  in.dev = p.dev;
  in.hid = p.hid;
  in.spkPhone = p.spk;
  in.spkHost = p.spkHost;
  in.epkPhone = epk;
  in.epkHost = epkHost;
  in.nPhone = n;
  in.nHost = nHost;
  in.zee = zee->bytes();
  in.zes = zes->bytes();
  in.zse = zse->bytes();
  auto keys = qv1Session(in);
  if (!keys) return false;
  c.send(Frame{{"t", std::string("qv.conf")}, {"mac", base64Encode(keys->macP)}});
  auto ok = c.readJson();
  if (!ok.is_object() || ok.value("t", "") != "qv.ok") return false;
  if (!qv1ConstantTimeEqual(b64(ok, "mac"), keys->macH)) return false;
  // Directions are named from the phone's side, so client-to-host is the outgoing key. The
  // counters are not touched here; a new Session starts both at 0.
  s.keyOut = std::move(keys->kC2H);
  s.keyIn = std::move(keys->kH2C);
  return true;
}

// Needs the keyOut that openSession() sets. A failed seal returns an empty string, which
// writeAll() would accept as success without sending anything.
std::string sealLine(Session& s, std::string_view json) {
  auto line = qv1SealCounted(toBytes(json), s.keyOut.bytes(), kQv1PrefixPhoneToHost, s.sendCounter);
  return line ? *line + "\n" : std::string();
}

}  // namespace qv::bench
