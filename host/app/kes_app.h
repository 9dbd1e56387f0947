// kes_app: the host application's message-window button bar -- the button
// services scripts reach through toolstrip, and the host's click record.
//
// This header is what a host's application library provides to any module:
// the two records and the three button services toolstrip calls. toolstrip
// needs nothing more of kes_app. The bar queries, the records of the latest
// service calls and the meaning of our services' results serve hostemu and
// the tests: kes_app_testing.h.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_APP_H
#define KES_APP_H

#include <cstddef>
#include <cstdint>

#include "kes_core.h"

#if defined(_WIN32)
#  if defined(KES_APP_BUILD)
#    define KES_APP_API __declspec(dllexport)
#  else
#    define KES_APP_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KES_APP_API __attribute__((visibility("default")))
#else
#  define KES_APP_API
#endif

// One button as the host's 64-bit build lays it out. A descriptor handed to
// host_add_button is a host_alloc block whose module name (host_strdup) and
// tooltip (host_tooltip_to_host) the host takes over.
struct ButtonDescriptor {
  char* module_name;           // zero-terminated, host form (bytes as the script gave them)
  uint32_t button_id;
  unsigned char unused_12[12];
  char16_t* tooltip;           // zero-terminated UTF-16, or null for no tooltip
  uint32_t fixed;              // 100 from add and modify, 0 from remove
  uint32_t flags;
  void* icon;                  // an icon handle the host owns, or null
  unsigned char unused_48[8];
};

static_assert(sizeof(void*) == 8, "the host records are laid out for a 64-bit host");
static_assert(offsetof(ButtonDescriptor, module_name) == 0);
static_assert(offsetof(ButtonDescriptor, button_id) == 8);
static_assert(offsetof(ButtonDescriptor, unused_12) == 12);
static_assert(offsetof(ButtonDescriptor, tooltip) == 24);
static_assert(offsetof(ButtonDescriptor, fixed) == 32);
static_assert(offsetof(ButtonDescriptor, flags) == 36);
static_assert(offsetof(ButtonDescriptor, icon) == 40);
static_assert(offsetof(ButtonDescriptor, unused_48) == 48);
static_assert(sizeof(ButtonDescriptor) == 56);

// The host's record of one click on a bar button. Only the fields named here
// carry meaning; the host leaves the rest zero.
struct ClickRecord {
  const char* module_name;     // host form, as on the bar
  unsigned char unused_8[8];
  uint32_t button_id;
  unsigned char unused_20[12];
  uint32_t contact;
  uint32_t flags;
};

static_assert(offsetof(ClickRecord, module_name) == 0);
static_assert(offsetof(ClickRecord, unused_8) == 8);
static_assert(offsetof(ClickRecord, button_id) == 16);
static_assert(offsetof(ClickRecord, unused_20) == 20);
static_assert(offsetof(ClickRecord, contact) == 32);
static_assert(offsetof(ClickRecord, flags) == 36);
static_assert(sizeof(ClickRecord) == 40);

extern "C" {

// Each service returns a signed 32-bit result, which toolstrip hands to the
// script unchanged. Ours return 0 for success and a code per failure (see
// kes_app_testing.h), and take calls from any thread: one lock keeps the bar
// and the records of the latest calls.

// Puts the button on the bar. On success the host owns `d`, its module name
// and its tooltip; on any failure it releases them at once. `reserved` must
// be 0.
KES_APP_API int32_t host_add_button(ButtonDescriptor* d, int32_t reserved) noexcept;

// Gives the button with d's (module name, button id) d's tooltip, flags and
// icon, copying them; `d` stays the caller's.
KES_APP_API int32_t host_modify_button(const ButtonDescriptor* d) noexcept;

// Takes the button with d's (module name, button id) off the bar and
// releases what the host held for it; `d` stays the caller's.
KES_APP_API int32_t host_remove_button(const ButtonDescriptor* d) noexcept;

}  // extern "C"

#endif  // KES_APP_H
