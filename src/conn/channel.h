// Per-connection secure-channel state: the pairing and session handshakes seen from the
// host's side, and the sealing and opening of lines once a session is confirmed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qv {

// The phases of one connection's channel. Input is accepted only in phaseOpen.
enum qv1Phase : int {
  phaseIdle = 0,            // no handshake under way
  phasePairing = 1,         // "pair.hi" sent, awaiting "pair.conf" or "pair.cancel"
  phaseSessionPending = 2,  // session "hi" sent, awaiting "qv.conf"
  phaseOpen = 3,            // session confirmed: every line is sealed
  phaseLegacy = 4,          // greeted without "qv": input refused, pairing answered "busy"
};

// What a phone that completed pairing is stored as (the registry's record fields).
struct PairedPhone {
  std::string dev;
  std::string spk;  // base64 of the phone's long-term key DER
  std::string name;
  std::string platform;
};

class qv1State {
 public:
  qv1State();
  ~qv1State();
  qv1State(const qv1State&) = delete;
  qv1State& operator=(const qv1State&) = delete;
  qv1State(qv1State&&) noexcept;
  qv1State& operator=(qv1State&&) noexcept;

  qv1Phase phase() const;
  bool isOpen() const { return phase() == phaseOpen; }
  bool isPairing() const { return phase() == phasePairing; }

  // "pair.begin": answers "pair.hi" or "pair.no" ("nocode", "busy", "mac"). liveCode is the
  // pairing code currently live (empty when none), hostName the name the host shows.
  Frame beginPairing(std::string_view dev, std::string_view spk, std::string_view epk,
                     std::string_view name, std::string_view plat, std::string_view liveCode,
                     std::string_view hostName);

  // "pair.conf": answers "pair.ok" (and gives the phone just stored) or "pair.no" "mac".
  struct PairingReply {
    Frame frame;
    std::optional<PairedPhone> paired;
  };
  PairingReply confirmPairing(std::string_view mac);

  // "pair.cancel": leaves the pairing phase and drops its values; nothing else changes.
  void cancelPairing();

  // Session request carried by a "hello" with "qv": either the fields to add to "hi", or
  // the "qv.no" "unknown" frame to send instead of it (then nothing changed).
  struct SessionReply {
    bool refused;
    Frame frame;
  };
  SessionReply beginSession(std::string_view tag, std::string_view n, std::string_view epk);

  // "qv.conf": answers "qv.ok" (the channel is then open) or "qv.no" "mac".
  Frame confirmSession(std::string_view mac);

  // Name of the paired phone matched by the last session request; empty when none.
  std::string deviceName() const;

  // A greeting without "qv": an app that predates pairing.
  void markLegacy();

  // Sealed base64 line from the phone -> the JSON text it carries.
  Result<std::string> open(std::string_view lineText);
  // JSON text -> sealed base64 line for the phone (without the line feed).
  Result<std::string> seal(std::string_view jsonText);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
