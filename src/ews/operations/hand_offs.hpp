// Where the item operations hand over what is not mail: calendar, task and contact folders
// (FindItem, SyncFolderItems), contact ids (kind "K") and items written as calendar items
// (also kind "C", pending invitations) or tasks (GetItem). Each is one function here that builds
// the service of its kind and calls it.
//
// What a service gets from the EWSMail value: the session (`sharedSession()`), the folder tree
// with address books (`tree()`), the user's identity (`identity()`); the calendar service
// takes the ids of the distinguished "calendar" and "inbox" folders from the tree.
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/item_kind.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kw {

namespace asio = boost::asio;

class EWSMail;

namespace handOff {

// FindItem of one calendar, task or contacts folder: the text of one FindItem response message
// (m:RootFolder with the folder's items), placed among FindItem's messages as it is. A thrown
// failure ends the whole FindItem.
asio::awaitable<std::string> findItem(ItemKind kind, const EWSMail& items, const XMLNode& request,
                                      const GWFolder& folder);

// SyncFolderItems of such a folder: the whole SyncFolderItems response, its own SyncState in it.
asio::awaitable<std::string> syncFolderItems(ItemKind kind, const EWSMail& items, const XMLNode& request,
                                             const GWFolder& folder);

// GetItem of a contact id: given the Id attribute text exactly as received; one complete GetItem
// response message. Never throws.
asio::awaitable<std::string> getContact(const EWSMail& items, std::string idText, const EWSShape& shape);

// GetItem of an item with task details: one complete GetItem response message (success around
// m:Items with the t:Task in its detailed form, without a folder id).
std::string taskMessage(const EWSMail& items, const GWItem& item, const EWSShape& shape);

// GetItem of an item shown as a calendar item: one complete GetItem response message (the
// t:CalendarItem in its detailed form, without a folder id; its ItemId of kind "C" when
// `invitation`, the id having had that kind).
std::string calendarItemMessage(const EWSMail& items, const GWItem& item, bool invitation, const EWSShape& shape);

}  // namespace handOff

}  // namespace kw
