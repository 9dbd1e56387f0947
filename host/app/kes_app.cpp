// kes_app: an in-memory button bar behind the three button services, with a
// copy of what each service last received for checks at the host boundary.
// One lock keeps both; callers only ever get copies of them.
#include "kes_app.h"
#include "kes_app_testing.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

void release(ButtonDescriptor* d) {
  host_free(d->module_name);
  host_free(d->tooltip);
  host_free(d);
}

// Held by every service and query, around the bar and the captures.
std::mutex g_lock;

// The bar is torn down with the library: the interpreter unloads kes_app
// with the modules when its last state closes.
struct Bar {
  std::vector<ButtonDescriptor*> buttons;
  ~Bar() {
    for (ButtonDescriptor* d : buttons) release(d);
  }
};

std::vector<ButtonDescriptor*>& bar() {
  static Bar the_bar;
  return the_bar.buttons;
}

// What a service received in its latest call.
struct Capture {
  uint64_t calls = 0;
  bool descriptor_null = false;
  unsigned char bytes[sizeof(ButtonDescriptor)] = {};
  bool has_module_name = false;
  bool has_tooltip = false;
  std::string module_name;
  std::u16string tooltip;
};

Capture g_captures[3];

// Copies what a service received (under the lock). Counts the call first,
// so a capture that runs out of memory still shows the call.
void capture(int32_t service, const ButtonDescriptor* d) {
  Capture& c = g_captures[service];
  ++c.calls;
  c.descriptor_null = d == nullptr;
  std::memset(c.bytes, 0, sizeof c.bytes);
  c.has_module_name = false;
  c.has_tooltip = false;
  if (!d) return;
  std::memcpy(c.bytes, d, sizeof c.bytes);
  if (d->module_name) {
    c.module_name = d->module_name;
    c.has_module_name = true;
  }
  if (d->tooltip) {
    c.tooltip = d->tooltip;
    c.has_tooltip = true;
  }
}

std::vector<ButtonDescriptor*>::iterator find(const char* module_name, uint32_t button_id) {
  auto& buttons = bar();
  auto it = buttons.begin();
  while (it != buttons.end() &&
         ((*it)->button_id != button_id || host_strcmp((*it)->module_name, module_name) != 0))
    ++it;
  return it;
}

char16_t* copy_tooltip(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  auto* copy = static_cast<char16_t*>(host_alloc((n + 1) * sizeof(char16_t)));
  std::memcpy(copy, text, n * sizeof(char16_t));
  return copy;
}

// Fills *out with a bar button and host copies of its strings. Throws
// bad_alloc with nothing left in *out to release.
void copy_button(const ButtonDescriptor& b, ButtonDescriptor* out) {
  *out = b;
  out->module_name = nullptr;
  out->tooltip = nullptr;
  char* name = host_strdup(b.module_name);
  try {
    out->tooltip = copy_tooltip(b.tooltip);
  } catch (const std::bad_alloc&) {
    host_free(name);
    throw;
  }
  out->module_name = name;
}

// Releases the two host strings of a copy the queries handed out (a bar
// button or a call record) and clears them, so a second release is harmless.
template <class Copy>
void release_strings(Copy* copy) noexcept {
  host_free(copy->module_name);
  host_free(copy->tooltip);
  copy->module_name = nullptr;
  copy->tooltip = nullptr;
}

}  // namespace

extern "C" {

int32_t host_add_button(ButtonDescriptor* d, int32_t reserved) noexcept {
  int32_t result = HOST_BUTTON_OK;
  try {
    std::lock_guard lock(g_lock);
    capture(HOST_SERVICE_ADD, d);
    if (!d) return HOST_BUTTON_BAD_DESCRIPTOR;
    if (reserved != 0)
      result = HOST_BUTTON_BAD_ARGUMENT;
    else if (!d->module_name)
      result = HOST_BUTTON_BAD_DESCRIPTOR;
    else if (find(d->module_name, d->button_id) != bar().end())
      result = HOST_BUTTON_DUPLICATE;
    else
      bar().push_back(d);
  } catch (const std::bad_alloc&) {
    // Only the capture and push_back allocate; either way d is not on the bar.
    result = HOST_BUTTON_NO_MEMORY;
  }
  if (result != HOST_BUTTON_OK && d) release(d);
  return result;
}

int32_t host_modify_button(const ButtonDescriptor* d) noexcept {
  char16_t* old_tooltip = nullptr;
  try {
    std::lock_guard lock(g_lock);
    capture(HOST_SERVICE_MODIFY, d);
    if (!d || !d->module_name) return HOST_BUTTON_BAD_DESCRIPTOR;
    auto it = find(d->module_name, d->button_id);
    if (it == bar().end()) return HOST_BUTTON_NOT_FOUND;
    char16_t* tooltip = copy_tooltip(d->tooltip);
    ButtonDescriptor* button = *it;
    old_tooltip = button->tooltip;
    button->tooltip = tooltip;
    button->flags = d->flags;
    button->icon = d->icon;
  } catch (const std::bad_alloc&) {
    return HOST_BUTTON_NO_MEMORY;
  }
  host_free(old_tooltip);
  return HOST_BUTTON_OK;
}

int32_t host_remove_button(const ButtonDescriptor* d) noexcept {
  ButtonDescriptor* gone = nullptr;
  {
    std::lock_guard lock(g_lock);
    try {
      capture(HOST_SERVICE_REMOVE, d);
    } catch (const std::bad_alloc&) {
      return HOST_BUTTON_NO_MEMORY;
    }
    if (!d || !d->module_name) return HOST_BUTTON_BAD_DESCRIPTOR;
    auto it = find(d->module_name, d->button_id);
    if (it == bar().end()) return HOST_BUTTON_NOT_FOUND;
    gone = *it;
    bar().erase(it);
  }
  release(gone);
  return HOST_BUTTON_OK;
}

size_t host_bar_count(void) noexcept {
  std::lock_guard lock(g_lock);
  return bar().size();
}

int32_t host_bar_copy(ButtonDescriptor** buttons, size_t* count) noexcept {
  *buttons = nullptr;
  *count = 0;
  ButtonDescriptor* copy = nullptr;
  size_t done = 0;
  try {
    std::lock_guard lock(g_lock);
    const auto& all = bar();
    if (all.empty()) return HOST_BUTTON_OK;
    copy = static_cast<ButtonDescriptor*>(host_alloc(all.size() * sizeof(ButtonDescriptor)));
    for (; done < all.size(); ++done) copy_button(*all[done], &copy[done]);
  } catch (const std::bad_alloc&) {
    host_release_bar(copy, done);
    return HOST_BUTTON_NO_MEMORY;
  }
  *buttons = copy;
  *count = done;
  return HOST_BUTTON_OK;
}

void host_release_bar(ButtonDescriptor* buttons, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) host_release_button(&buttons[i]);
  host_free(buttons);
}

int32_t host_bar_find(const char* module_name, uint32_t button_id, ButtonDescriptor* out) noexcept {
  if (out) std::memset(out, 0, sizeof *out);
  if (!module_name) return HOST_BUTTON_NOT_FOUND;
  try {
    std::lock_guard lock(g_lock);
    auto it = find(module_name, button_id);
    if (it == bar().end()) return HOST_BUTTON_NOT_FOUND;
    if (out) copy_button(**it, out);
  } catch (const std::bad_alloc&) {
    return HOST_BUTTON_NO_MEMORY;
  }
  return HOST_BUTTON_OK;
}

void host_release_button(ButtonDescriptor* copy) noexcept { release_strings(copy); }

void host_bar_clear(void) noexcept {
  std::vector<ButtonDescriptor*> gone;
  {
    std::lock_guard lock(g_lock);
    gone.swap(bar());
  }
  for (ButtonDescriptor* d : gone) release(d);
}

uint64_t host_service_calls(int32_t service) noexcept {
  if (service < HOST_SERVICE_ADD || service > HOST_SERVICE_REMOVE) return 0;
  std::lock_guard lock(g_lock);
  return g_captures[service].calls;
}

int32_t host_last_call(int32_t service, HostServiceCall* out) noexcept {
  std::memset(out, 0, sizeof *out);
  if (service < HOST_SERVICE_ADD || service > HOST_SERVICE_REMOVE) return HOST_BUTTON_BAD_ARGUMENT;
  try {
    std::lock_guard lock(g_lock);
    const Capture& c = g_captures[service];
    out->calls = c.calls;
    out->descriptor_null = c.descriptor_null;
    std::memcpy(out->bytes, c.bytes, sizeof out->bytes);
    if (c.has_module_name) out->module_name = host_strdup(c.module_name.c_str());
    if (c.has_tooltip) out->tooltip = copy_tooltip(c.tooltip.c_str());
  } catch (const std::bad_alloc&) {
    host_release_call(out);
    return HOST_BUTTON_NO_MEMORY;
  }
  return HOST_BUTTON_OK;
}

void host_release_call(HostServiceCall* call) noexcept { release_strings(call); }

}  // extern "C"
