// kes_app: the host application's message-window button bar -- the button
// services scripts reach through toolstrip, and the host's click record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kes_core.h"

#if defined(_WIN32)
#  if defined(KES_APP_BUILD)
#    define KES_APP_API __declspec(dllexport)
#  else
#    define KES_APP_API __declspec(dllimport)
#  endif
#else
#  define KES_APP_API __attribute__((visibility("default")))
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

// Results of the button services: 0 is success, every failure its own code.
enum HostButtonResult : int32_t {
  HOST_BUTTON_OK = 0,
  HOST_BUTTON_DUPLICATE = 1,       // add: the (module, id) key is already on the bar
  HOST_BUTTON_NOT_FOUND = 2,       // modify, remove: no button with that key
  HOST_BUTTON_BAD_DESCRIPTOR = 3,  // null descriptor or null module name
  HOST_BUTTON_BAD_ARGUMENT = 4,    // add: the second argument is not 0
  HOST_BUTTON_NO_MEMORY = 5,       // the host ran out of memory; the bar is unchanged
};

// The three services, for host_last_call.
enum HostButtonService : int32_t {
  HOST_SERVICE_ADD = 0,
  HOST_SERVICE_MODIFY = 1,
  HOST_SERVICE_REMOVE = 2,
};

// A copy of what one service received in its latest call, as the service
// recorded it at the boundary before it looked at the descriptor. The
// strings belong to whoever asked for the copy (host_release_call).
struct HostServiceCall {
  uint64_t calls;                // calls of this service so far
  int32_t descriptor_null;       // 1 when the latest call got a null pointer
  unsigned char bytes[sizeof(ButtonDescriptor)];  // the descriptor's bytes (zero when null)
  char* module_name;             // copy of the text the module name pointed at, or null
  char16_t* tooltip;             // copy of the tooltip text, or null
};

extern "C" {

// The services take calls from any thread: one lock keeps the bar and the
// records of the latest calls. Every query hands out a copy, never a
// pointer into the bar.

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

// The number of buttons on the bar.
KES_APP_API size_t host_bar_count(void) noexcept;

// A copy of the whole bar at one moment, in the order the buttons were
// added: *count records in one host block at *buttons (null when the bar is
// empty), each with host copies of its module name and tooltip. Released
// with host_release_bar. HOST_BUTTON_NO_MEMORY leaves nothing to release.
KES_APP_API int32_t host_bar_copy(ButtonDescriptor** buttons, size_t* count) noexcept;
KES_APP_API void host_release_bar(ButtonDescriptor* buttons, size_t count) noexcept;

// Looks up the button with that key: HOST_BUTTON_OK or HOST_BUTTON_NOT_FOUND
// (also for a null name). With `out`, the button is copied there as by
// host_bar_copy (or HOST_BUTTON_NO_MEMORY); after HOST_BUTTON_OK its strings
// are released with host_release_button, after anything else there is
// nothing to release.
KES_APP_API int32_t host_bar_find(const char* module_name, uint32_t button_id, ButtonDescriptor* out) noexcept;
KES_APP_API void host_release_button(ButtonDescriptor* copy) noexcept;  // the strings, not the record

// Takes every button off the bar and releases all the host held for them.
KES_APP_API void host_bar_clear(void) noexcept;

// The number of calls of a service (HostButtonService) so far; 0 for an
// unknown service.
KES_APP_API uint64_t host_service_calls(int32_t service) noexcept;

// Copies the latest call of a service into *out: HOST_BUTTON_OK, then
// release it with host_release_call; HOST_BUTTON_BAD_ARGUMENT for an unknown
// service; HOST_BUTTON_NO_MEMORY. On failure *out holds nothing to release.
KES_APP_API int32_t host_last_call(int32_t service, HostServiceCall* out) noexcept;
KES_APP_API void host_release_call(HostServiceCall* call) noexcept;

}  // extern "C"
