// A stand-in for the rest of the host as the tray menu sees it: an in-memory registry with
// the real ordering rules, a pairing-code change callback, layout answers and a record of
// notifications.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tray/tray_menu.h"

namespace qv::test {

class FakeHost {
 public:
  // Like the registry's remember: replaces a phone with the same id and puts it last, then
  // announces a pairing-code change the way a successful pairing does.
  void pair(const std::string& dev, const std::string& name) {
    {
      std::lock_guard lock(mu_);
      removeLocked(dev);
      phones_.push_back({dev, name});
    }
    announce();
  }

  void announce() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      cb = onChange_;
    }
    if (cb) cb();
  }

  std::vector<TrayPhone> phones() const {
    std::lock_guard lock(mu_);
    return phones_;
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mu_);
    return forgotten_;
  }
  int forgetAllCalls() const {
    std::lock_guard lock(mu_);
    return forgetAll_;
  }
  int pairCalls() const {
    std::lock_guard lock(mu_);
    return pairCalls_;
  }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool hasOnChange() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onChange_);
  }

  // Waits until `pred` holds for this host (checked after every recorded call).
  bool waitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
    std::unique_lock lock(waitMu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }

  // Makes "Pair a phone…" block until release(), to hold the click task busy.
  void blockPairing() { blockPair_ = true; }
  void release() {
    {
      std::lock_guard lock(waitMu_);
      blockPair_ = false;
    }
    cv_.notify_all();
  }

  bool us = true;
  std::string layoutName = "us";
  bool severalLayouts = false;
  std::function<void()> layoutChanged;  // what the menu registered for layout changes
  int port = 50808;
  std::atomic<bool> injectionUnavailable{false};

  TrayHostOps ops() {
    TrayHostOps o;
    o.list = [this] { return phones(); };
    o.forget = [this](const std::string& dev) {
      {
        std::lock_guard lock(mu_);
        removeLocked(dev);
        forgotten_.push_back(dev);
      }
      signal();
    };
    o.forgetAll = [this] {
      {
        std::lock_guard lock(mu_);
        phones_.clear();
        ++forgetAll_;
      }
      signal();
    };
    o.pairPhone = [this] {
      {
        std::lock_guard lock(mu_);
        ++pairCalls_;
      }
      signal();
      std::unique_lock lock(waitMu_);
      cv_.wait(lock, [this] { return !blockPair_.load(); });
    };
    o.notifyDesktop = [this](const std::string& t, const std::string& b) {
      {
        std::lock_guard lock(mu_);
        notes_.emplace_back(t, b);
      }
      signal();
    };
    o.layoutIsUS = [this] { return us; };
    o.layoutDisplayName = [this] { return layoutName; };
    o.layoutFollowsSeveral = [this] { return severalLayouts; };
    o.setOnLayoutChange = [this](std::function<void()> cb) { layoutChanged = std::move(cb); };
    o.setOnChange = [this](std::function<void()> cb) {
      std::lock_guard lock(mu_);
      onChange_ = std::move(cb);
    };
    o.listenPort = [this] { return port; };
    o.injectionUnavailable = [this] { return injectionUnavailable.load(); };
    return o;
  }

 private:
  void removeLocked(const std::string& dev) {
    phones_.erase(std::remove_if(phones_.begin(), phones_.end(),
                                 [&](const TrayPhone& p) { return p.dev == dev; }),
                  phones_.end());
  }
  void signal() {
    { std::lock_guard lock(waitMu_); }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::vector<TrayPhone> phones_;
  std::vector<std::string> forgotten_;
  int forgetAll_ = 0;
  int pairCalls_ = 0;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::function<void()> onChange_;

  std::mutex waitMu_;
  std::condition_variable cv_;
  std::atomic<bool> blockPair_{false};
};

}  // namespace qv::test
