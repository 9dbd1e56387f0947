// kes_app: an in-memory button bar behind the three button services, with a
// copy of what each service last received for checks at the host boundary.
#include "kes_app.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

void release(ButtonDescriptor* d) {
  host_free(d->module_name);
  host_free(d->tooltip);
  host_free(d);
}

// The bar is torn down with the library: the interpreter unloads kes_app
// with the modules when its state closes.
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

struct Capture {
  HostServiceCall call{};
  std::string module_name;
  std::u16string tooltip;
};

Capture g_captures[3];

// Copies what a service received. Counts the call first, so a capture that
// runs out of memory still shows the call.
void capture(int32_t service, const ButtonDescriptor* d) {
  Capture& c = g_captures[service];
  ++c.call.calls;
  c.call.descriptor_null = d == nullptr;
  std::memset(c.call.bytes, 0, sizeof c.call.bytes);
  c.call.module_name = nullptr;
  c.call.tooltip = nullptr;
  if (!d) return;
  std::memcpy(c.call.bytes, d, sizeof c.call.bytes);
  if (d->module_name) {
    c.module_name = d->module_name;
    c.call.module_name = c.module_name.c_str();
  }
  if (d->tooltip) {
    c.tooltip = d->tooltip;
    c.call.tooltip = c.tooltip.c_str();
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

}  // namespace

extern "C" {

int32_t host_add_button(ButtonDescriptor* d, int32_t reserved) noexcept {
  try {
    capture(HOST_SERVICE_ADD, d);
    if (!d) return HOST_BUTTON_BAD_DESCRIPTOR;
    int32_t result = HOST_BUTTON_OK;
    if (reserved != 0)
      result = HOST_BUTTON_BAD_ARGUMENT;
    else if (!d->module_name)
      result = HOST_BUTTON_BAD_DESCRIPTOR;
    else if (find(d->module_name, d->button_id) != bar().end())
      result = HOST_BUTTON_DUPLICATE;
    else
      bar().push_back(d);
    if (result != HOST_BUTTON_OK) release(d);
    return result;
  } catch (const std::bad_alloc&) {
    // Only the capture and push_back allocate; either way d is not on the bar.
    if (d) release(d);
    return HOST_BUTTON_NO_MEMORY;
  }
}

int32_t host_modify_button(const ButtonDescriptor* d) noexcept {
  try {
    capture(HOST_SERVICE_MODIFY, d);
    if (!d || !d->module_name) return HOST_BUTTON_BAD_DESCRIPTOR;
    auto it = find(d->module_name, d->button_id);
    if (it == bar().end()) return HOST_BUTTON_NOT_FOUND;
    char16_t* tooltip = copy_tooltip(d->tooltip);
    ButtonDescriptor* button = *it;
    host_free(button->tooltip);
    button->tooltip = tooltip;
    button->flags = d->flags;
    button->icon = d->icon;
    return HOST_BUTTON_OK;
  } catch (const std::bad_alloc&) {
    return HOST_BUTTON_NO_MEMORY;
  }
}

int32_t host_remove_button(const ButtonDescriptor* d) noexcept {
  try {
    capture(HOST_SERVICE_REMOVE, d);
  } catch (const std::bad_alloc&) {
    return HOST_BUTTON_NO_MEMORY;
  }
  if (!d || !d->module_name) return HOST_BUTTON_BAD_DESCRIPTOR;
  auto it = find(d->module_name, d->button_id);
  if (it == bar().end()) return HOST_BUTTON_NOT_FOUND;
  release(*it);
  bar().erase(it);
  return HOST_BUTTON_OK;
}

size_t host_bar_count(void) noexcept { return bar().size(); }

const ButtonDescriptor* host_bar_button(size_t index) noexcept {
  return index < bar().size() ? bar()[index] : nullptr;
}

const ButtonDescriptor* host_bar_find(const char* module_name, uint32_t button_id) noexcept {
  if (!module_name) return nullptr;
  auto it = find(module_name, button_id);
  return it == bar().end() ? nullptr : *it;
}

void host_bar_clear(void) noexcept {
  for (ButtonDescriptor* d : bar()) release(d);
  bar().clear();
}

const HostServiceCall* host_last_call(int32_t service) noexcept {
  if (service < HOST_SERVICE_ADD || service > HOST_SERVICE_REMOVE) return nullptr;
  return &g_captures[service].call;
}

}  // extern "C"
