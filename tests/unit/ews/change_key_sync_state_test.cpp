// The sync state of calendar, task and contact folders, the change limit, and the comparison of
// a folder's items with a state.
#include "ews/change_key_sync_state.hpp"
#include "ews/ews_id.hpp"
#include "platform/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace kw {
namespace {

std::shared_ptr<const XMLNode> parse(const std::string& xml) { return XMLNode::parse(xml); }

TEST(ChangeKeySyncState, RoundTripsAndReadsForeignTextsAsFresh) {
  ChangeKeySyncState state;
  state.items = {{"a:cal", "k1"}, {"b:inbox", "k2"}};
  state.invitations = {"b:inbox"};
  const std::string text = state.encode();
  EXPECT_EQ(base64Decode(text).value(),
            R"({"items":{"a:cal":"k1","b:inbox":"k2"},"invitations":["b:inbox"],"kind":"calendar"})");
  const ChangeKeySyncState back = ChangeKeySyncState::decode(text);
  EXPECT_EQ(back.items, state.items);
  EXPECT_EQ(back.invitations, state.invitations);

  const std::pair<const char*, std::string> fresh[] = {
      {"empty", ""},
      {"not Base64", "not base64!"},
      {"Base64 with a line break", text.substr(0, 8) + "\n" + text.substr(8)},
      {"not JSON", base64Encode("{items")},
      {"a mail folder's state", base64Encode(R"({"items":{"m1:inbox":true},"backfill":false})")},
      {"an older form without kind", base64Encode(R"({"items":{"a":"k"},"invitations":[]})")},
      {"another kind", base64Encode(R"({"items":{"a":"k"},"invitations":[],"kind":"contacts"})")},
      {"keys that are no texts", base64Encode(R"({"items":{"a":1},"invitations":[],"kind":"calendar"})")},
      {"invitations no list", base64Encode(R"({"items":{},"invitations":"a","kind":"calendar"})")},
      {"a list", base64Encode("[]")},
  };
  for (const auto& [name, text] : fresh) {
    const ChangeKeySyncState read = ChangeKeySyncState::decode(text);
    EXPECT_TRUE(read.items.empty() && read.invitations.empty() && read.kind == "calendar") << name;
  }

  // Texts JSON must escape come back as they went, written as boost::json writes them.
  ChangeKeySyncState odd;
  odd.items = {{"quote\"back\\slash", "tab\tnew\nline"}, {std::string("nul\0ctl\x01\x1f\x7f", 10), "ä\b\f\r"}};
  odd.invitations = {"quote\"back\\slash"};
  const ChangeKeySyncState oddBack = ChangeKeySyncState::decode(odd.encode());
  EXPECT_EQ(oddBack.items, odd.items);
  EXPECT_EQ(oddBack.invitations, odd.invitations);
  boost::json::object items;
  for (const auto& [id, key] : odd.items) items[id] = key;
  const boost::json::object whole{
      {"items", items}, {"invitations", boost::json::array{"quote\"back\\slash"}}, {"kind", "calendar"}};
  EXPECT_EQ(base64Decode(odd.encode()).value(), boost::json::serialize(whole));
  // Repeated invitations collapse; the element's text is trimmed; no element is fresh.
  auto element = parse("<SyncState>\n " +
                       base64Encode(R"({"kind":"calendar","invitations":["x","x"],"items":{"x":"k"}})") +
                       " \n</SyncState>");
  EXPECT_EQ(ChangeKeySyncState::read(element.get()).invitations, (std::set<std::string>{"x"}));
  EXPECT_TRUE(ChangeKeySyncState::read(nullptr).items.empty());
}

// The text of a state with `items` items of the key `key` and `invitations` invitations.
std::string stateOf(std::size_t items, std::size_t invitations, const std::string& key = "k") {
  ChangeKeySyncState state;
  for (std::size_t i = 0; i < items; ++i) state.items.emplace(std::to_string(i), key);
  for (std::size_t i = 0; i < invitations; ++i) state.invitations.insert(std::to_string(i));
  return state.encode();
}

// Calendar, task and contact folders all read their state through decode.
TEST(ChangeKeySyncState, StatesBeyondTheBoundsReadAsFresh) {
  constexpr std::size_t most = ChangeKeySyncState::maxItems;
  // The length of a key that makes a state of one item exactly as long as allowed.
  const std::size_t filling = ChangeKeySyncState::maxText / 4 * 3 - base64Decode(stateOf(1, 0, ""))->size();
  std::string padded = R"({"items":{"0":"k"},"invitations":[],"kind":"calendar","padding":[0)";
  for (std::size_t i = 1; i < 2 * most; ++i) padded += ",0";
  padded += "]}";
  struct Case {
    const char* name;
    std::string text;
    std::size_t items;
    std::size_t invitations;
  };
  const Case cases[] = {
      {"as many items and invitations as allowed", stateOf(most, most), most, most},
      {"one item too many", stateOf(most + 1, 0), 0, 0},
      {"one invitation too many", stateOf(1, most + 1), 0, 0},
      // Refused before it is parsed, though the state itself is small.
      {"more values than a state within the bounds, in a member not read", base64Encode(padded), 0, 0},
      {"a text as long as allowed", stateOf(1, 0, std::string(filling, 'k')), 1, 0},
      {"a text longer by one Base64 group", stateOf(1, 0, std::string(filling + 3, 'k')), 0, 0},
  };
  EXPECT_EQ(cases[4].text.size(), ChangeKeySyncState::maxText);
  for (const auto& c : cases) {
    const ChangeKeySyncState read = ChangeKeySyncState::decode(c.text);
    EXPECT_EQ(read.items.size(), c.items) << c.name;
    EXPECT_EQ(read.invitations.size(), c.invitations) << c.name;
  }
}

TEST(ChangeKeySyncState, ChangeLimitOfTheRequest) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 100},
      {"<MaxChangesReturned/>", 100},
      {"<MaxChangesReturned>viele</MaxChangesReturned>", 100},
      {"<MaxChangesReturned> 20\n</MaxChangesReturned>", 20},
      {"<MaxChangesReturned>+7</MaxChangesReturned>", 7},
      {"<MaxChangesReturned>600</MaxChangesReturned>", 512},
      {"<MaxChangesReturned>0</MaxChangesReturned>", 1},  // would say "not done" forever
      {"<MaxChangesReturned>-5</MaxChangesReturned>", 1},
      {"<MaxChangesReturned>99999999999999999999</MaxChangesReturned>", 100},
  };
  for (const auto& [inner, limit] : cases)
    EXPECT_EQ(changeLimit(*parse(std::string("<SyncFolderItems>") + inner + "</SyncFolderItems>")), limit) << inner;
}

// Runs one comparison of `current` (id, key) with `state` and returns the kinds of change in
// order ("C:id", "U:id", "D:id") and whether the answer includes the last item.
std::pair<std::vector<std::string>, bool> compare(ChangeKeySyncState& state,
                                                  const std::vector<std::pair<std::string, std::string>>& current,
                                                  std::size_t limit) {
  SyncChanges changes(state, limit);
  for (const auto& [id, key] : current) changes.item(id, key, [id = id] { return "<t:X>" + id + "</t:X>"; });
  changes.deletes([](const std::string& id) { return id.rfind("inv", 0) == 0 ? "C" : "I"; });
  const std::string xml = changes.response();
  std::vector<std::string> found;
  for (std::size_t at = xml.find("<t:", xml.find("<m:Changes>")); at != std::string::npos;
       at = xml.find("<t:", at + 1)) {
    std::string tag = xml.substr(at + 3, xml.find('>', at) - at - 3);
    if (tag == "Create" || tag == "Update") {
      std::size_t open = xml.find("<t:X>", at) + 5;
      found.push_back(tag.substr(0, 1) + ":" + xml.substr(open, xml.find("</t:X>", open) - open));
    } else if (tag.rfind("ItemId", 0) == 0) {
      std::size_t id = xml.find("Id=\"", at) + 4;
      auto decoded = EWSId::decode(xml.substr(id, xml.find('"', id) - id));
      found.push_back("D:" + decoded->kind + ":" + decoded->value);
    }
  }
  const bool last = xml.find("<m:IncludesLastItemInRange>true<") != std::string::npos;
  return {found, last};
}

TEST(ChangeKeySyncState, ChangesUpToTheLimitThenWhatWasHeldBack) {
  ChangeKeySyncState state;
  state.items = {{"gone", "k"}, {"inv1", "k"}, {"same", "k"}, {"changed", "old"}};
  const std::vector<std::pair<std::string, std::string>> current{
      {"new1", "k"}, {"same", "k"}, {"changed", "new"}, {"new2", "k"}};

  auto [first, firstLast] = compare(state, current, 2);
  EXPECT_EQ(first, (std::vector<std::string>{"C:new1", "U:changed"}));
  EXPECT_FALSE(firstLast);
  // What the limit held back stays as it was: new2 unknown, gone and inv1 still known.
  EXPECT_EQ(state.items.count("new2"), 0u);
  EXPECT_EQ(state.items.count("gone"), 1u);

  auto [second, secondLast] = compare(state, current, 3);
  EXPECT_EQ(second, (std::vector<std::string>{"C:new2", "D:I:gone", "D:C:inv1"}));
  EXPECT_FALSE(secondLast);  // exactly as many as allowed: not known to be the last

  auto [third, thirdLast] = compare(state, current, 3);
  EXPECT_TRUE(third.empty());
  EXPECT_TRUE(thirdLast);
  EXPECT_EQ(state.items,
            (std::map<std::string, std::string>{{"changed", "new"}, {"new1", "k"}, {"new2", "k"}, {"same", "k"}}));
}

}  // namespace
}  // namespace kw
