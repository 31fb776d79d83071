// Per-connection secure-channel state: the pairing and session handshakes seen from the
// host's side, and the sealing and opening of lines once a session is confirmed.
//
// Every operation runs under the owning connection's lock. Operations that touch the registry
// (matching a device, remembering a phone, stamping a session) take the registry's lock
// inside, so the lock order is always connection first, registry second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"
#include "identity/registry.h"
#include "qv1/qv1.h"

namespace qv {

class hostIdentity;

// The phases of one connection's channel. Input is accepted only in phaseOpen.
enum qv1Phase : int {
  phaseIdle = 0,            // no handshake under way
  phasePairing = 1,         // "pair.hi" sent, awaiting "pair.conf" or "pair.cancel"
  phaseSessionPending = 2,  // session "hi" sent, awaiting "qv.conf"
  phaseOpen = 3,            // session confirmed: every line is sealed
  phaseLegacy = 4,          // greeted without "qv": input refused, pairing answered "busy"
};

inline constexpr std::string_view kQv1ErrNotOpen = "qv1: connection is not open";

// What the channel draws on besides its own fields. Left empty, each member means the real
// thing: the process-wide identity and registry, fresh P-256 keys and the system's secure
// random source. Tests put fixed keys or failing sources here.
struct ChannelDeps {
  hostIdentity* identity = nullptr;
  std::function<Result<PrivateKey>()> generateKey;
  std::function<Result<Bytes>(std::size_t)> randomBytes;
};

class qv1State {
 public:
  qv1State() = default;
  explicit qv1State(ChannelDeps deps) : deps_(std::move(deps)) {}
  qv1State(const qv1State&) = delete;
  qv1State& operator=(const qv1State&) = delete;

  qv1Phase phase() const { return phase_; }
  bool isOpen() const { return phase_ == phaseOpen; }
  bool isPairing() const { return phase_ == phasePairing; }

  // "pair.begin": answers "pair.hi" or "pair.no" with "nocode", "busy" or "mac". liveCode is
  // the pairing code currently live (empty when none), hostName the name the host shows.
  // A refusal changes nothing.
  Frame beginPairing(std::string_view dev, std::string_view spk, std::string_view epk,
                     std::string_view name, std::string_view plat, std::string_view liveCode,
                     std::string_view hostName);

  // "pair.conf": answers "pair.ok" and gives the phone just stored in the registry, or
  // answers "pair.no" "mac" and gives none.
  struct PairingReply {
    Frame frame;
    std::optional<pairedDevice> paired;
  };
  PairingReply confirmPairing(std::string_view mac);

  // "pair.cancel": in the pairing phase, back to idle with the pairing values dropped;
  // nothing changes in any other phase.
  void cancelPairing();

  // Session request carried by a "hello" with "qv": either the fields to add to "hi"
  // (refused false), or the "qv.no" "unknown" frame to send instead (then nothing changed).
  struct SessionReply {
    bool refused = true;
    Frame frame;
  };
  SessionReply beginSession(std::string_view tag, std::string_view n, std::string_view epk);

  // "qv.conf": answers "qv.ok" (the channel is then open and the phone stamped as seen) or
  // "qv.no" "mac" (the channel is then idle).
  Frame confirmSession(std::string_view mac);

  // The paired phone matched by the last accepted session request, if any.
  const std::optional<pairedDevice>& device() const { return device_; }
  // Its name; empty when none.
  std::string deviceName() const { return device_ ? device_->Name : std::string(); }

  // A greeting without "qv": an app that predates pairing.
  void markLegacy() { phase_ = phaseLegacy; }

  // Sealed base64 line from the phone (without its terminator) -> the JSON text it carries.
  Result<std::string> open(std::string_view lineText);
  // JSON text -> sealed base64 line for the phone (without the line feed).
  Result<std::string> seal(std::string_view jsonText);

  // The identity and registry this channel uses.
  hostIdentity& identity() const;

 private:
  Result<PrivateKey> newKey() const;
  Result<Bytes> random(std::size_t n) const;
  void dropPairing();
  void dropSession();

  ChannelDeps deps_;
  qv1Phase phase_ = phaseIdle;
  std::optional<pairedDevice> device_;
  PrivateKey ephemeral_;
  SecretBytes expectedMAC_;
  Bytes replyMAC_;
  std::optional<pairedDevice> pending_;
  SecretBytes keyIn_;
  SecretBytes keyOut_;
  std::uint64_t counterIn_ = 0;
  std::uint64_t counterOut_ = 0;
};

}  // namespace qv
