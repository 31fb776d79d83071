/*
 * Turns one decoded message into input on the host or a reply to the phone. The test at the top of
 * dispatch lets a greeting or a ping through while the channel is not open and drops the rest, so
 * the input branches run only on an open one. Calls that press or hold a button or modifier pass
 * c.inputOwner, which ties what is held to this connection.
 */
#include "conn/dispatch.h"

#include "base/log.h"
#include "base/process.h"
#include "conn/connection.h"
#include "conn/message.h"
#include "identity/identity.h"
#include "input/input.h"

namespace qv {
namespace {

void greet(ConnState& c, const Msg& m) {
  c.version = m.V;
  logf("Hello from %s", m.Name);
  Frame reply{{"t", std::string("hi")}, {"v", std::int64_t{2}}, {"name", hostName()},
              {"os", std::string("linux")}};
  if (m.QV != 0) {
    qv1State::SessionReply session;
    {
      std::lock_guard lock(c.mu);
      session = c.qv1.beginSession(m.Tag, m.N, m.EPK);
    }
    // A refusal goes out alone, without the greeting fields. The lock taken for beginSession is
    // already released here, as send requires.
    if (session.refused) {
      send(c, session.frame);
      return;
    }
    for (auto& [key, value] : session.frame) reply[key] = value;
  } else {
    {
      std::lock_guard lock(c.mu);
      c.qv1.markLegacy();
    }
    logf("QV1: %s connected without QV1 — refusing input until it pairs", m.Name);
    consolef("  %s connected with an app that predates pairing. Update the phone app; nothing will be typed until it pairs.\n",
             m.Name);
    reply["qv"] = std::int64_t{1};
    reply["hid"] = processIdentity().hostID;
  }
  send(c, reply);
}

void click(const ConnState& c, const Msg& m) {
  mouseButton(m.B, true, m.Mods, c.inputOwner);
  mouseButton(m.B, false, m.Mods, c.inputOwner);
}

}  // namespace

void dispatch(ConnState& c, const Msg& m) {
  const std::string& t = m.T;
  if (t != "hello" && t != "ping" && !qv1IsOpen(c)) {
    logf("QV1: dropped a message from an unauthenticated connection");
    return;
  }
  if (t == "hello") {
    greet(c, m);
  } else if (t == "ping") {
    send(c, Frame{{"t", std::string("pong")}});
  } else if (t == "key") {
    // With both fields set the character wins and the named key is ignored; with neither, nothing
    // is typed.
    if (!m.C.empty()) typeChar(m.C, m.Mods);
    else if (!m.K.empty()) pressNamed(m.K, m.Mods);
  } else if (t == "text") {
    // A long text takes a while on the paced device; a phone that leaves stops it.
    const StillWanted connected = [&c] { return phoneStillConnected(c); };
    // The connection is checked before each backspace, and a zero or negative count deletes
    // nothing.
    for (std::int64_t i = 0; i < m.Del && connected(); ++i) pressNamed("backspace", 0);
    typeString(m.S, connected);
  } else if (t == "mod") {
    setModifierHeld(m.B, m.Down, c.inputOwner);
  } else if (t == "mm") {
    moveMouse(m.Dx, m.Dy);
  } else if (t == "mb") {
    mouseButton(m.B, m.Down, m.Mods, c.inputOwner);
  } else if (t == "mc") {
    click(c, m);
  } else if (t == "sc") {
    scrollWheel(m.Dx, m.Dy);
  } else if (t == "cc") {
    consumer(m.U);
  } else if (t == "zoom") {
    zoom(m.D);
  }
  // The overlay types and every other type are accepted and ignored.
}

}  // namespace qv
