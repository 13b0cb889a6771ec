/*
 * Tests three things: the brand filter on renderer UDNs, renderer name matching across code pages
 * with its 255-byte limit, and RendererController. The controller is built on a FakeLibrary handed
 * out by a ControllerFactory that counts creates and destroys, and the tests cover starting,
 * rebuilding the filtered list, refreshing and selecting.
 */
#include "dlna/renderer_controller.h"

#include <gtest/gtest.h>

#include "dlna/fakes.h"
#include "dlna/renderer_name.h"
#include "platform/codepage.h"

namespace kv {
namespace {

using testing::FakeLibrary;
using testing::Record;

// The cases show the UDN has to begin with the brand's prefix in any letter case. The prefix alone
// passes, one character short fails, a "uuid:" in front fails, and the brand word must match
// exactly.
TEST(BrandFilter, OnlyTheBuildBrandsPrefixPassesInAnyLetterCase) {
  struct Case {
    const char* udn;
    const char* brand;
    bool passes;
  } cases[] = {
      {"5c1e07a2-9b4d-e3f1-7a08-000000000001", "TeKavo", true},
      {"5C1E07A2-9B4D-E3F1-7A08-ABCDEF012345", "TeKavo", true},
      {"5c1e07a2-9b4d-e3f1-7a08", "TeKavo", true},  // exactly the prefix
      {"5c1e07a2-9b4d-e3f1-7a0", "TeKavo", false},  // shorter than the prefix
      {"uuid:5c1e07a2-9b4d-e3f1-7a08-000000000001", "TeKavo", false},
      {"e04b6c3d-81fa-5d27-94c1-000000000001", "TeKavo", false},
      {"a7d3e915-4c62-b80f-2e9d-000000000001", "TeKavo", false},
      {"e04b6c3d-81fa-5d27-94c1-000000000001", "Ostrevia", true},
      {"5c1e07a2-9b4d-e3f1-7a08-000000000001", "Ostrevia", false},
      {"5c1e07a2-9b4d-e3f1-7a08-000000000001", "tekavo", false},  // brand word is exact
      {"", "TeKavo", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassesBrandFilter(c.udn, c.brand), c.passes) << c.udn << " / " << c.brand;
  }
}

TEST(RendererName, NameRuleTable) {
  const std::string zh = "客厅电视";  // UTF-8
  // The same name in code page 936, for the case where a stored selection holds the ANSI form.
  const std::string zh_gbk = Utf8ToCodePage(zh, 936);
  const std::string long_name(300, 'n');
  struct Case {
    std::string friendly, wanted;
    int cp;
    bool match;
  } cases[] = {
      {"Living room", "Living room", 65001, true},
      {"Living room", "living room", 65001, false},
      {zh, zh, 936, true},
      {zh, zh_gbk, 936, true},                             // the ANSI form of the UTF-8 name
      {zh, zh_gbk, 65001, false},                          // no fix-up outside 936/950
      {long_name, long_name.substr(0, 255), 65001, true},  // the stored selection
      {long_name, long_name.substr(0, 254), 65001, false},
      {"TV", "", 65001, false},
  };
  // Names match case-sensitively. Under 936 the ANSI form of a UTF-8 name also matches, but not
  // under 65001. A name longer than 255 bytes matches its first 255 bytes, not 254.
  for (const Case& c : cases) {
    EXPECT_EQ(RendererNameMatches(c.friendly, c.wanted, c.cp), c.match)
        << c.friendly.substr(0, 20) << " vs " << c.wanted.substr(0, 20) << " cp " << c.cp;
  }
  EXPECT_EQ(SelectedNameFrom(long_name).size(), 255u);
  EXPECT_EQ(RendererNameToAnsi(zh, 65001), zh);
  EXPECT_EQ(RendererNameToAnsi(zh, 936), zh_gbk);
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // Every create returns the same FakeLibrary, so a refresh hands back the same object while the
    // counters show a recreation.
    factory.create = [this](UPNP_MediaControllerDelegate*) {
      ++creates;
      return &library;
    };
    factory.destroy = [this] { ++destroys; };
  }
  ProgramState state;
  RendererList list;
  FakeLibrary library;
  ControllerFactory factory;
  int creates = 0, destroys = 0;
};

TEST_F(ControllerTest, StartSetsTheConnectTimeOutAndRebuildFilters) {
  RendererController rc(state, list, 65001, factory);
  // Before Start there is no controller, so the optional list stays disengaged.
  rc.RebuildList();  // no controller yet: nothing changes
  EXPECT_FALSE(list.renderers.has_value());
  rc.Start(nullptr);
  EXPECT_EQ(library.connect_timeout, 60000);
  // The second record fails the filter. The third passes despite upper case, and the kept records
  // stay in input order.
  library.records = {Record("A", "5c1e07a2-9b4d-e3f1-7a08-000000000001"),
                     Record("Other", "e04b6c3d-81fa-5d27-94c1-000000000001"),
                     Record("B", "5C1E07A2-9B4D-E3F1-7A08-000000000002")};
  rc.RebuildList();
  ASSERT_TRUE(list.renderers.has_value());
  ASSERT_EQ(list.renderers->size(), 2u);
  EXPECT_STREQ((*list.renderers)[0].name(), "A");
  EXPECT_STREQ((*list.renderers)[1].name(), "B");
  EXPECT_EQ(rc.FindByName("B"), &(*list.renderers)[1]);
  EXPECT_EQ(rc.FindByName("Other"), nullptr);

  library.records.clear();
  // With a count of −1 the list becomes engaged but empty, unlike the disengaged list before
  // Start.
  library.count_override = -1;  // "none"
  rc.RebuildList();
  ASSERT_TRUE(list.renderers.has_value());
  EXPECT_TRUE(list.renderers->empty());
}

TEST_F(ControllerTest, RefreshIsRefusedWhilePlayingAndRecreatesOtherwise) {
  // Built with kBuildBrand and a 1 ms duration as the extra constructor arguments.
  RendererController rc(state, list, 65001, factory, kBuildBrand, std::chrono::milliseconds(1));
  rc.Start(nullptr);
  // Cleared so that the last check can show Refresh does not set the timeout again.
  library.connect_timeout = 0;
  // While transport_state is 2, Refresh refuses and neither destroys nor creates.
  state.transport_state = 2;
  EXPECT_FALSE(rc.Refresh());
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(destroys, 0);
  state.transport_state = 0;
  EXPECT_TRUE(rc.Refresh());
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(creates, 2);
  EXPECT_EQ(rc.controller(), &library);
  EXPECT_EQ(library.connect_timeout, 0);  // not set again
}

TEST_F(ControllerTest, SelectedNameKeepsAtMost255BytesAndStillFindsTheRenderer) {
  RendererController rc(state, list, 65001, factory);
  rc.Start(nullptr);
  std::string name(300, 'x');
  library.records = {Record(name, "5c1e07a2-9b4d-e3f1-7a08-000000000001")};
  rc.RebuildList();
  // Only the first 255 bytes are stored, yet FindByName still finds the 300-byte renderer through
  // the truncation rule of NameRuleTable.
  rc.SetSelectedName(name);
  EXPECT_EQ(list.selected_name, name.substr(0, 255));
  EXPECT_NE(rc.FindByName(list.selected_name), nullptr);
}

}  // namespace
}  // namespace kv
