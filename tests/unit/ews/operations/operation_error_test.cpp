// The answer of an operation that fails whole: the empty element its messages must carry, taken
// from the operation list, and the shape of the operations whose response is the one message.
#include "ews/operations/operation_error.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

TEST(OperationError, FailedMessagesCarryTheTailTheirOperationNeeds) {
  const struct {
    std::string operation;
    std::string tail;
  } cases[] = {
      {"ArchiveItem", "<m:Items/>"},
      {"CopyItem", "<m:Items/>"},
      {"CreateAttachment", "<m:Attachments/>"},
      {"CreateItem", "<m:Items/>"},
      {"GetAttachment", "<m:Attachments/>"},
      {"GetItem", "<m:Items/>"},
      {"GetServerTimeZones", "<m:TimeZoneDefinitions/>"},
      {"MoveItem", "<m:Items/>"},
      {"UpdateItem", "<m:Items/>"},
      {"UpdateItemInRecoverableItems", "<m:Items/>"},
      {"FindItem", ""},
      {"DeleteItem", ""},
      {"SendItem", ""},
      {"Subscribe", ""},
      {"NoSuchOperation", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = operationError(c.operation, "ErrorInvalidOperation", "nein");
    const std::string end =
        "<m:ResponseCode>ErrorInvalidOperation</m:ResponseCode>"
        "<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>" +
        c.tail + "</m:" + c.operation + "ResponseMessage>";
    EXPECT_NE(answer.find(end), std::string::npos) << c.operation << ": " << answer;
  }
}

TEST(OperationError, SingleMessageOperationsAreTheirOwnMessage) {
  const std::string answer = operationError("GetAppManifests", "ErrorInvalidOperation", "a < b");
  EXPECT_EQ(answer.rfind("<m:GetAppManifestsResponse ResponseClass=\"Error\"", 0), 0u) << answer;
  EXPECT_NE(answer.find("<m:MessageText>a &lt; b</m:MessageText>"), std::string::npos) << answer;
}

}  // namespace
}  // namespace kw
