/*
 * Builds the error answer for an operation known by its name, in one of two shapes. operationError
 * first asks singleMessageName, which looks in the sorted table and then in the table of names
 * with their own response element. A name found there gets its element written out piece by piece.
 * Any other name, an unknown one included, falls through to the list shape of EWSXML::response,
 * with the tail the operation list gives for it. An empty name is the signal between the two
 * steps, so no table entry may map to an empty element name.
 */
#include "ews/operations/operation_error.hpp"

#include "ews/ews_xml.hpp"
#include "ews/operation_list.hpp"
#include "platform/xml_tree.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kw {

namespace {

using namespace std::string_view_literals;

// Operations whose response element is itself the one message (the schema's
// ResponseMessageType), named after the operation with "Response" added; sorted.
constexpr std::array singleMessage = {
    "AddDelegate"sv,
    "AddDistributionGroupToImList"sv,
    "AddImContactToGroup"sv,
    "AddImGroup"sv,
    "AddNewImContactToGroup"sv,
    "AddNewTelUriContactToGroup"sv,
    "AddTag"sv,
    "DeleteSearchSuggestion"sv,
    "DisableApp"sv,
    "DisconnectPhoneCall"sv,
    "EndSearchSession"sv,
    "ExecuteSearch"sv,
    "FindAvailableMeetingTimes"sv,
    "FindConversation"sv,
    "FindMeetingTimeCandidates"sv,
    "FindMessageTrackingReport"sv,
    "FindPeople"sv,
    "FindTags"sv,
    "GetAppManifests"sv,
    "GetAppMarketplaceUrl"sv,
    "GetDelegate"sv,
    "GetDiscoverySearchConfiguration"sv,
    "GetHoldOnMailboxes"sv,
    "GetImItemList"sv,
    "GetImItems"sv,
    "GetInboxRules"sv,
    "GetLastPrivateCatalogUpdate"sv,
    "GetMailTips"sv,
    "GetMessageTrackingReport"sv,
    "GetNonIndexableItemDetails"sv,
    "GetNonIndexableItemStatistics"sv,
    "GetPasswordExpirationDate"sv,
    "GetPhoneCallInformation"sv,
    "GetPrivateCatalogAddIns"sv,
    "GetReminders"sv,
    "GetRoomLists"sv,
    "GetRooms"sv,
    "GetSearchSuggestions"sv,
    "GetSearchableMailboxes"sv,
    "GetServiceConfiguration"sv,
    "GetSharingFolder"sv,
    "GetSharingMetadata"sv,
    "GetUserPhoto"sv,
    "GetUserRetentionPolicyTags"sv,
    "HideTag"sv,
    "InstallApp"sv,
    "PerformReminderAction"sv,
    "PlayOnPhone"sv,
    "RefreshSharingFolder"sv,
    "RemoveContactFromImList"sv,
    "RemoveDelegate"sv,
    "RemoveDistributionGroupFromImList"sv,
    "RemoveImContactFromGroup"sv,
    "RemoveImGroup"sv,
    "SetHoldOnMailboxes"sv,
    "SetImGroup"sv,
    "SetImListMigrationCompleted"sv,
    "SetTeamMailbox"sv,
    "StartSearchSession"sv,
    "UninstallApp"sv,
    "UnpinTeamMailbox"sv,
    "UpdateDelegate"sv,
    "UpdateInboxRules"sv,
};

// The same shape under a name that is not the operation's with "Response" added.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> singleMessageNamed = {{
    {"CreateMeetingInstanceRequest", "CreateMeetingInstanceResponse"},
    {"CreateMeetingSpace", "CreateMeetingSpaceResponseMessage"},
    {"DeleteMeetingInstanceRequest", "DeleteMeetingInstanceResponse"},
    {"DeleteMeetingSpace", "DeleteMeetingSpaceResponseMessage"},
    {"FindMeetingSpaceByJoinUrl", "FindMeetingSpaceByJoinUrlResponseMessage"},
    {"GetMeetingInstanceRequest", "GetMeetingInstanceResponse"},
    {"GetMeetingSpace", "GetMeetingSpaceResponseMessage"},
    {"GetPersona", "GetPersonaResponseMessage"},
    {"UpdateMeetingInstanceRequest", "UpdateMeetingInstanceResponse"},
    {"UpdateMeetingSpace", "UpdateMeetingSpaceResponseMessage"},
}};

// Compares the keys one by one, so the table needs no order and the first match wins. The view
// returned points into the table, which has to outlive it.
std::string_view lookUp(const auto& table, std::string_view name) {
  for (const auto& [key, value] : table)
    if (key == name) return value;
  return {};
}

// The response element of an operation of the single-message shape; empty for the others.
std::string_view singleMessageName(std::string_view operation, std::string& scratch) {
  // The search compares bytes, so upper case sorts before lower case: "GetSearchSuggestions"
  // stands before "GetSearchableMailboxes". An entry added out of that order can be missed, and
  // its operation would then be answered in the list shape.
  if (std::binary_search(singleMessage.begin(), singleMessage.end(), operation)) {
    scratch.assign(operation).append("Response");
    // The view points into the caller's scratch string, which must stay alive and unchanged while
    // the name is in use. "AddTag" leaves "AddTagResponse" there.
    return scratch;
  }
  // These names come from static storage and leave scratch untouched: "GetPersona" gives
  // "GetPersonaResponseMessage".
  return lookUp(singleMessageNamed, operation);
}

// The empty element every message of the operation carries, error messages too; empty for most.
std::string_view errorTail(std::string_view operation) {
  const OperationEntry* entry = findOperation(operation);
  // An operation the list does not know still gets an answer, with no tail.
  return entry ? entry->errorTail : std::string_view();
}

}  // namespace

std::string operationError(std::string_view operation, std::string_view code, std::string_view text) {
  // Declared beside the view because the view may point into it; both are needed until the closing
  // tag is written.
  std::string scratch;
  const std::string_view single = singleMessageName(operation, scratch);
  if (single.empty()) return EWSXML::response(operation, {EWSXML::error(operation, code, text, errorTail(operation))});
  // Room for the element name twice (opening and closing tag), the text once and 256 characters
  // for the markup around them. It is an estimate: escaping can lengthen the text, and the string
  // then grows.
  std::string out = EWSXML::answerBuffer(2 * single.size() + text.size() + 256);
  out += "<m:";
  out += single;
  // This branch does not go through EWSXML::response, so it has to declare the namespace prefixes
  // on its own element.
  out += " ResponseClass=\"Error\" xmlns:m=\"";
  out += ewsNamespace::messages;
  out += "\" xmlns:t=\"";
  out += ewsNamespace::types;
  out += "\"><m:MessageText>";
  appendXMLEscaped(out, text);
  out += "</m:MessageText><m:ResponseCode>";
  out += code;
  out += "</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey></m:";
  out += single;
  out += ">";
  return out;
}

}  // namespace kw
