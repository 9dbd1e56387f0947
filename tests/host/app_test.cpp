// kes_app: the bar's keys and order, result codes, who releases what, and
// the copies of what each service received.
#include "kes_app.h"
#include "kes_app_testing.h"
#include "kes_core_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A descriptor as toolstrip builds it for add and modify.
ButtonDescriptor* make(const char* module_name, uint32_t id, const char* tooltip = nullptr,
                       uint32_t flags = 0, void* icon = nullptr) {
  // The descriptor and both strings are host blocks, since their ownership can pass to the host:
  // host_add_button takes the descriptor over whatever its result, while host_modify_button leaves
  // it with the caller.
  auto* d = static_cast<ButtonDescriptor*>(host_alloc(sizeof(ButtonDescriptor)));
  d->fixed = 100;
  d->module_name = module_name ? host_strdup(module_name) : nullptr;
  d->button_id = id;
  // A null tooltip goes through the conversion as well; the tests count on it coming out null, not
  // as an empty text.
  d->tooltip = host_tooltip_to_host(tooltip);
  d->flags = flags;
  d->icon = icon;
  return d;
}

// For a descriptor from make that the test still owns, so after host_modify_button but not after
// host_add_button. A field pointed at memory that is not a host block has to be reset first. The
// tooltip may be null, so host_free has to accept null.
void release(ButtonDescriptor* d) {
  host_free(d->module_name);
  host_free(d->tooltip);
  host_free(d);
}

// A remove descriptor: a local record with only the key set.
struct Key {
  ButtonDescriptor d;
  explicit Key(const char* module_name, uint32_t id) {
    // Zeroes the padding too, so that a byte comparison of the whole record with the service's
    // copy is well defined.
    std::memset(&d, 0, sizeof d);
    // The name is borrowed, not copied: it has to outlive the Key, and neither it nor the record
    // may reach release or host_add_button, which would free them.
    d.module_name = const_cast<char*>(module_name);
    d.button_id = id;
  }
};

// Null and empty tooltips must stay distinguishable, so null reads as "(none)" and an empty one as
// "". The converted text is a host block and is freed here, or the block counts in the tests would
// drift.
std::string tooltip_of(const ButtonDescriptor* d) {
  if (!d->tooltip) return "(none)";
  char* t = host_tooltip_to_script(d->tooltip);
  std::string s(t);
  host_free(t);
  return s;
}

// One bar button as the queries copy it, strings in script form.
struct Shown {
  std::string key;  // "module:id"
  std::string tooltip;
  uint32_t flags;
  void* icon;
  uint32_t fixed;
};

// Copies the strings out, so the result outlives the descriptor; only the icon stays a bare
// pointer, compared by address. The module name must not be null, as std::string is built from it.
Shown shown(const ButtonDescriptor& d) {
  return {std::string(d.module_name) + ":" + std::to_string(d.button_id), tooltip_of(&d), d.flags, d.icon, d.fixed};
}

// Takes the host's copy, converts each entry and gives the copy back before returning, so a test
// can call it between two readings of the live block count.
std::vector<Shown> shown_bar() {
  ButtonDescriptor* buttons = nullptr;
  size_t count = 0;
  EXPECT_EQ(host_bar_copy(&buttons, &count), HOST_BUTTON_OK);
  std::vector<Shown> bar;
  for (size_t i = 0; i < count; ++i) bar.push_back(shown(buttons[i]));
  host_release_bar(buttons, count);
  return bar;
}

// Each key is followed by a space, the last one too: two buttons give "m:1 m:2 " and an empty bar
// gives "".
std::string bar_keys() {
  std::string keys;
  for (const Shown& b : shown_bar()) keys += b.key + " ";
  return keys;
}

// A service's latest call as host_last_call copies it.
struct Received {
  uint64_t calls = 0;
  int32_t descriptor_null = 0;
  // The descriptor's raw image, pointers included. Those addresses may already be freed, so they
  // are for comparing, not for following.
  std::vector<unsigned char> bytes;
  // Tell a null string from an empty one, which the strings below cannot.
  bool has_name = false, has_tooltip = false;
  std::string module_name;
  std::u16string tooltip;
};

// Everything is copied before host_release_call frees the strings, so the result can be kept
// across later calls and adds nothing to the live block count.
Received last_call(int32_t service) {
  HostServiceCall c;
  Received r;
  EXPECT_EQ(host_last_call(service, &c), HOST_BUTTON_OK);
  r.calls = c.calls;
  r.descriptor_null = c.descriptor_null;
  r.bytes.assign(c.bytes, c.bytes + sizeof c.bytes);
  if ((r.has_name = c.module_name != nullptr)) r.module_name = c.module_name;
  if ((r.has_tooltip = c.tooltip != nullptr)) r.tooltip = c.tooltip;
  host_release_call(&c);
  return r;
}

// The bar and the services' call counts belong to the process and outlive a test. The bar is
// cleared around each test; the counts are not, so tests compare them with a value read earlier.
class App : public ::testing::Test {
 protected:
  void SetUp() override {
    host_bar_clear();
    // Read after the clear, so buttons left by an earlier test are not part of the baseline.
    blocks_ = host_live_blocks();
  }
  void TearDown() override {
    // Disarms a failure that a test armed but did not use up, before anything else here can
    // allocate.
    host_fail_allocation(0);
    host_bar_clear();
    EXPECT_EQ(host_live_blocks(), blocks_) << "host blocks left after the bar was cleared";
  }
  size_t blocks_ = 0;
};

TEST_F(App, KeysAreModuleAndIdInTheOrderAdded) {
  EXPECT_EQ(host_add_button(make("b", 1), 0), HOST_BUTTON_OK);
  EXPECT_EQ(host_add_button(make("a", 1), 0), HOST_BUTTON_OK);
  EXPECT_EQ(host_add_button(make("a", 2), 0), HOST_BUTTON_OK);
  EXPECT_EQ(host_add_button(make("A", 1), 0), HOST_BUTTON_OK);  // names are case-sensitive
  EXPECT_EQ(bar_keys(), "b:1 a:1 a:2 A:1 ");
  EXPECT_EQ(host_bar_count(), 4u);
  ButtonDescriptor found;
  ASSERT_EQ(host_bar_find("a", 2, &found), HOST_BUTTON_OK);
  EXPECT_EQ(shown(found).key, "a:2");
  host_release_button(&found);
  // With no place for a copy, the call only reports whether the key is there, and there is nothing
  // to release.
  EXPECT_EQ(host_bar_find("A", 1, nullptr), HOST_BUTTON_OK);
  EXPECT_EQ(host_bar_find("a", 3, &found), HOST_BUTTON_NOT_FOUND);
  // A failed find still writes the output and leaves the name null, so there is no copy to
  // release.
  EXPECT_EQ(found.module_name, nullptr);
  EXPECT_EQ(host_bar_find(nullptr, 1, nullptr), HOST_BUTTON_NOT_FOUND);
}

TEST_F(App, FailedAddReleasesTheDescriptorAtOnce) {
  ASSERT_EQ(host_add_button(make("m", 1, "first"), 0), HOST_BUTTON_OK);
  // Each make below allocates a descriptor and up to two strings; the count returns to this value
  // only if the refused add freed them all.
  size_t with_one = host_live_blocks();
  EXPECT_EQ(host_add_button(make("m", 1, "again"), 0), HOST_BUTTON_DUPLICATE);
  EXPECT_EQ(host_live_blocks(), with_one);
  EXPECT_EQ(host_add_button(make("m", 2, "tip"), 7), HOST_BUTTON_BAD_ARGUMENT);
  EXPECT_EQ(host_live_blocks(), with_one);
  EXPECT_EQ(host_add_button(make(nullptr, 3, "tip"), 0), HOST_BUTTON_BAD_DESCRIPTOR);
  EXPECT_EQ(host_live_blocks(), with_one);
  EXPECT_EQ(host_add_button(nullptr, 0), HOST_BUTTON_BAD_DESCRIPTOR);
  EXPECT_EQ(bar_keys(), "m:1 ");
  EXPECT_EQ(shown_bar()[0].tooltip, "first");
}

TEST_F(App, ModifyCopiesTooltipFlagsAndIcon) {
  int icon = 0;
  ASSERT_EQ(host_add_button(make("m", 1, "old", 3), 0), HOST_BUTTON_OK);
  ASSERT_EQ(host_add_button(make("m", 2), 0), HOST_BUTTON_OK);
  // The last three bytes are one character, U+20AC, a single 16-bit unit in the host's form, so
  // this also checks the conversion both ways.
  ButtonDescriptor* d = make("m", 1, "new \xE2\x82\xAC", 0xFFFFFFFF, &icon);
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_OK);
  release(d);  // the caller's, as toolstrip releases it after the call
  Shown button = shown_bar()[0];
  EXPECT_EQ(button.key, "m:1");
  EXPECT_EQ(button.tooltip, "new \xE2\x82\xAC");
  EXPECT_EQ(button.flags, 0xFFFFFFFFu);
  EXPECT_EQ(button.icon, &icon);
  EXPECT_EQ(button.fixed, 100u);

  // An empty tooltip is a block of one unit, its terminator: every copy
  // of it stops there.
  d = make("m", 1, "");
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_OK);
  release(d);
  EXPECT_EQ(shown_bar()[0].tooltip, "");
  ButtonDescriptor found;
  ASSERT_EQ(host_bar_find("m", 1, &found), HOST_BUTTON_OK);
  EXPECT_EQ(tooltip_of(&found), "");
  host_release_button(&found);
  EXPECT_EQ(last_call(HOST_SERVICE_MODIFY).tooltip, u"");
  // The bar's copy stops at the terminator, whatever follows it: an empty
  // tooltip's copy takes the place of the one before with the same bytes.
  d = make("m", 1);
  char16_t empty_then_more[] = {0, u'x', 0};
  d->tooltip = empty_then_more;
  // Read once d exists, so that only the bar's own tooltip can change the number. A copy of all
  // three units would take 6 bytes in place of 2 and show up as 4 more.
  size_t held = host_live_bytes();
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_OK);
  EXPECT_EQ(host_live_bytes(), held);
  EXPECT_EQ(shown_bar()[0].tooltip, "");
  // The array is on the C stack, so it must be detached before release passes the tooltip to
  // host_free.
  d->tooltip = nullptr;
  release(d);

  // Modify replaces rather than merges: a null tooltip and a null icon erase what the button had.
  d = make("m", 1);
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_OK);
  release(d);
  button = shown_bar()[0];
  EXPECT_EQ(button.tooltip, "(none)");
  EXPECT_EQ(button.icon, nullptr);
  EXPECT_EQ(bar_keys(), "m:1 m:2 ");
}

TEST_F(App, ModifyFailuresLeaveBarAndDescriptorAlone) {
  ASSERT_EQ(host_add_button(make("m", 1, "tip", 3), 0), HOST_BUTTON_OK);
  size_t with_one = host_live_blocks();
  ButtonDescriptor* d = make("m", 9, "other", 5);
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_NOT_FOUND);
  d->button_id = 1;
  // The count starts at the next allocation, and the failure is spent once it happens: shown_bar
  // allocates again below without a reset.
  host_fail_allocation(1);  // the tooltip copy
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_NO_MEMORY);
  // Kept aside so that it can be put back before release; otherwise the name's block would be lost
  // and the count below would be off.
  char* name = d->module_name;
  d->module_name = nullptr;
  EXPECT_EQ(host_modify_button(d), HOST_BUTTON_BAD_DESCRIPTOR);
  d->module_name = name;
  EXPECT_EQ(host_modify_button(nullptr), HOST_BUTTON_BAD_DESCRIPTOR);
  release(d);
  EXPECT_EQ(host_live_blocks(), with_one);
  EXPECT_EQ(shown_bar()[0].tooltip, "tip");
  EXPECT_EQ(shown_bar()[0].flags, 3u);
}

TEST_F(App, RemoveReleasesWhatTheHostHeldAndKeepsTheOrder) {
  ASSERT_EQ(host_add_button(make("a", 1, "x"), 0), HOST_BUTTON_OK);
  size_t with_one = host_live_blocks();
  ASSERT_EQ(host_add_button(make("b", 1, "y"), 0), HOST_BUTTON_OK);
  ASSERT_EQ(host_add_button(make("c", 1, "z"), 0), HOST_BUTTON_OK);
  // Gives the button a tooltip made by modify, so the removal has to free the replacement as well
  // as what add handed over.
  ButtonDescriptor* m = make("b", 1, "modified");
  ASSERT_EQ(host_modify_button(m), HOST_BUTTON_OK);
  release(m);
  Key b("b", 1), c("c", 1);
  EXPECT_EQ(host_remove_button(&b.d), HOST_BUTTON_OK);
  EXPECT_EQ(host_remove_button(&b.d), HOST_BUTTON_NOT_FOUND);
  EXPECT_EQ(bar_keys(), "a:1 c:1 ");
  EXPECT_EQ(host_remove_button(&c.d), HOST_BUTTON_OK);
  EXPECT_EQ(host_live_blocks(), with_one);
  Key null_name(nullptr, 1);
  EXPECT_EQ(host_remove_button(&null_name.d), HOST_BUTTON_BAD_DESCRIPTOR);
  EXPECT_EQ(host_remove_button(nullptr), HOST_BUTTON_BAD_DESCRIPTOR);
  EXPECT_EQ(bar_keys(), "a:1 ");
}

TEST_F(App, ClearReleasesEverything) {
  for (uint32_t id = 0; id < 5; ++id) ASSERT_EQ(host_add_button(make("m", id, "tip"), 0), HOST_BUTTON_OK);
  ButtonDescriptor* m = make("m", 2, "longer tooltip");
  ASSERT_EQ(host_modify_button(m), HOST_BUTTON_OK);
  release(m);
  host_bar_clear();
  EXPECT_EQ(host_bar_count(), 0u);
  EXPECT_EQ(host_live_blocks(), blocks_);
  // Clearing an empty bar is allowed and does nothing.
  host_bar_clear();
}

TEST_F(App, CopiesOfTheBarStayTheCallersWhateverTheBarDoes) {
  ASSERT_EQ(host_add_button(make("a", 1, "one"), 0), HOST_BUTTON_OK);
  ASSERT_EQ(host_add_button(make("b", 2), 0), HOST_BUTTON_OK);
  // Read before any copy is taken. The same two buttons are added again further down, where it
  // serves as the baseline for the failed copies.
  const size_t with_two = host_live_blocks();
  ButtonDescriptor* buttons = nullptr;
  size_t count = 0;
  ButtonDescriptor found;
  ASSERT_EQ(host_bar_copy(&buttons, &count), HOST_BUTTON_OK);
  ASSERT_EQ(host_bar_find("a", 1, &found), HOST_BUTTON_OK);
  ButtonDescriptor* m = make("a", 1, "changed");
  ASSERT_EQ(host_modify_button(m), HOST_BUTTON_OK);
  release(m);
  host_bar_clear();
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(shown(buttons[0]).tooltip, "one");
  EXPECT_EQ(shown(buttons[1]).key, "b:2");
  EXPECT_EQ(shown(found).tooltip, "one");
  host_release_bar(buttons, count);
  host_release_button(&found);
  EXPECT_EQ(host_live_blocks(), blocks_);

  // An empty bar is a success with a null array and a count of 0, not an error.
  EXPECT_EQ(host_bar_copy(&buttons, &count), HOST_BUTTON_OK);
  EXPECT_EQ(buttons, nullptr);
  EXPECT_EQ(count, 0u);
  // Out of memory at each allocation of a copy: an error, and nothing held.
  ASSERT_EQ(host_add_button(make("a", 1, "one"), 0), HOST_BUTTON_OK);
  ASSERT_EQ(host_add_button(make("b", 2), 0), HOST_BUTTON_OK);
  EXPECT_EQ(host_live_blocks(), with_two);
  for (size_t k = 1; k <= 3; ++k) {  // the array, then a name and a tooltip
    host_fail_allocation(k);
    EXPECT_EQ(host_bar_copy(&buttons, &count), HOST_BUTTON_NO_MEMORY) << k;
    EXPECT_EQ(buttons, nullptr);
    // At k = 3 the array and the first name already exist when the tooltip fails, so the call has
    // to undo both.
    EXPECT_EQ(host_live_blocks(), with_two) << k;
  }
  // One less than above: the descriptor goes into the caller's own record, so only the name and
  // the tooltip are allocated.
  for (size_t k = 1; k <= 2; ++k) {
    host_fail_allocation(k);
    EXPECT_EQ(host_bar_find("a", 1, &found), HOST_BUTTON_NO_MEMORY) << k;
    EXPECT_EQ(found.module_name, nullptr);
    EXPECT_EQ(host_live_blocks(), with_two) << k;
  }
  host_fail_allocation(0);
}

TEST_F(App, EachServiceKeepsACopyOfWhatItReceived) {
  HostServiceCall call;
  EXPECT_EQ(host_last_call(3, &call), HOST_BUTTON_BAD_ARGUMENT);
  EXPECT_EQ(host_last_call(-1, &call), HOST_BUTTON_BAD_ARGUMENT);
  EXPECT_EQ(host_service_calls(3), 0u);
  EXPECT_EQ(host_service_calls(-1), 0u);
  for (int32_t service : {HOST_SERVICE_ADD, HOST_SERVICE_MODIFY, HOST_SERVICE_REMOVE}) {
    // The record of a service not called yet (in this process) is empty.
    const Received r = last_call(service);
    EXPECT_EQ(host_service_calls(service), r.calls) << service;
    if (r.calls == 0) {
      EXPECT_EQ(r.descriptor_null, 0) << service;
      EXPECT_FALSE(r.has_name) << service;
      EXPECT_FALSE(r.has_tooltip) << service;
    }
  }
  // Earlier tests in the same process have called these services, so only the differences from
  // here on mean anything.
  const uint64_t adds = last_call(HOST_SERVICE_ADD).calls, modifies = last_call(HOST_SERVICE_MODIFY).calls;

  int icon = 0;
  ButtonDescriptor* d = make("mod", 7, "\xF0\x9F\x98\x80", 9, &icon);
  unsigned char bytes[sizeof(ButtonDescriptor)];
  // Taken before the call, because host_add_button frees d even when it refuses it.
  std::memcpy(bytes, d, sizeof bytes);
  EXPECT_EQ(host_add_button(d, 5), HOST_BUTTON_BAD_ARGUMENT);  // d is gone now
  Received add = last_call(HOST_SERVICE_ADD);
  EXPECT_EQ(add.calls, adds + 1);
  EXPECT_EQ(host_service_calls(HOST_SERVICE_ADD), adds + 1);
  EXPECT_EQ(add.descriptor_null, 0);
  EXPECT_EQ(std::memcmp(add.bytes.data(), bytes, sizeof bytes), 0);
  EXPECT_TRUE(add.has_name);
  EXPECT_EQ(add.module_name, "mod");
  // The four UTF-8 bytes are U+1F600, beyond 16 bits, so the host's form is a surrogate pair:
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(add.tooltip, u"\xD83D\xDE00");
  EXPECT_EQ(last_call(HOST_SERVICE_MODIFY).calls, modifies);
  EXPECT_EQ(host_live_blocks(), blocks_) << "a copy's strings are released";

  // A copy is the caller's: the next call does not change it.
  ASSERT_EQ(host_last_call(HOST_SERVICE_ADD, &call), HOST_BUTTON_OK);
  // Replaces the service's record while call still holds the earlier copy; the checks that follow
  // read that copy.
  EXPECT_EQ(host_add_button(nullptr, 0), HOST_BUTTON_BAD_DESCRIPTOR);
  EXPECT_STREQ(call.module_name, "mod");
  EXPECT_EQ(std::u16string(call.tooltip), u"\xD83D\xDE00");
  host_release_call(&call);
  add = last_call(HOST_SERVICE_ADD);
  EXPECT_EQ(add.descriptor_null, 1);
  EXPECT_FALSE(add.has_name);
  EXPECT_FALSE(add.has_tooltip);
  // A null descriptor leaves zeroes, not the bytes of the call before.
  for (unsigned char b : add.bytes) EXPECT_EQ(b, 0);

  Key key("gone", 0xFFFFFFFF);
  EXPECT_EQ(host_remove_button(&key.d), HOST_BUTTON_NOT_FOUND);
  Received remove = last_call(HOST_SERVICE_REMOVE);
  EXPECT_EQ(host_service_calls(HOST_SERVICE_REMOVE), remove.calls);
  EXPECT_GT(remove.calls, 0u);
  // A call that finds no button is recorded too, with the descriptor exactly as it came in.
  EXPECT_EQ(std::memcmp(remove.bytes.data(), &key.d, sizeof key.d), 0);
  EXPECT_EQ(remove.module_name, "gone");
  EXPECT_FALSE(remove.has_tooltip);
  host_fail_allocation(1);  // the copy of the module name
  EXPECT_EQ(host_last_call(HOST_SERVICE_REMOVE, &call), HOST_BUTTON_NO_MEMORY);
  // As with a failed find, the output holds no strings after an error, so host_release_call is not
  // needed.
  EXPECT_EQ(call.module_name, nullptr);
  EXPECT_EQ(host_live_blocks(), blocks_);
}

}  // namespace
