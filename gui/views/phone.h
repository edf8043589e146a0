// views/phone.h: the Phone page: the call history of the open backup.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "qv/calls.h"

namespace qv::app {
class App;
}

namespace qv::views::phone {

// The cached call history of the open backup: not read yet, read, or the
// error text of a failed read.
struct CallHistory {
  struct NotLoaded {};
  struct Loaded {
    std::vector<CallRecord> calls;
  };
  struct Failed {
    std::string error;
  };
  std::variant<NotLoaded, Loaded, Failed> value;
};

struct PhoneState {
  CallHistory calls;
  std::string query;  // the "Search calls" text
};

// The page inside its plain frame.
void show_phone_page(app::App& app);

}  // namespace qv::views::phone
