// kes_app test hooks: what our stand-in for the host's button services adds
// for hostemu (the emulated host, which shows scripts the bar) and the tests
// -- the meaning of the services' results, queries of the bar, and copies of
// what each service received. No module uses them, and a host's own
// application library need not have them. Every query hands out a copy,
// never a pointer into the bar.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_APP_TESTING_H
#define KES_APP_TESTING_H

#include "kes_app.h"

// Results of our button services: 0 is success, every failure its own code.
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

#endif  // KES_APP_TESTING_H
