-- wrk script: the GroupWise call behind an EWS operation, sent straight to the POA.
-- Environment: KW_SESSION (a session string from a login), KW_METHOD: "folders" (the folder list
-- behind the folder operations, the default), "item" (the item KW_ITEM_ID as GetItem reads it) or
-- "calendarmonth" (the appointments of March 2025 in the calendar KW_CONTAINER, as a calendar view
-- of that month asks for them).
local methods = {
  folders = {'getFolderListRequest', '<parent>folders</parent>\n<view>default count unreadCount</view>\n' ..
    '<recurse>true</recurse>'},
  item = {'getItemRequest', '<id>' .. (os.getenv("KW_ITEM_ID") or "") .. '</id>\n<view>peek noDownload id @type ' ..
    'subject delivered created source status class from to hasAttachment size priority cc recipients message ' ..
    'attachments startDate endDate startDay endDay allDayEvent place acceptLevel recurrenceKey iCalId source ' ..
    'dueDate taskPriority completed</view>'},
  calendarmonth = {'getItemsRequest', '<container>' .. (os.getenv("KW_CONTAINER") or "") .. '</container>\n' ..
    '<view>peek noDownload id @type subject delivered created source status class from to hasAttachment size ' ..
    'priority startDate endDate startDay endDay allDayEvent place acceptLevel recurrenceKey iCalId source ' ..
    'recipients message</view>\n<filter><types:element xsi:type="types:FilterGroup"><types:op>and</types:op>' ..
    '<types:element xsi:type="types:FilterEntry"><types:op>eq</types:op><types:field>@type</types:field>' ..
    '<types:value>Appointment</types:value></types:element><types:element xsi:type="types:FilterEntry">' ..
    '<types:op>lt</types:op><types:field>startDate</types:field><types:value>2025-04-01T00:00:00Z</types:value>' ..
    '</types:element><types:element xsi:type="types:FilterEntry"><types:op>gt</types:op>' ..
    '<types:field>endDate</types:field><types:value>2025-03-01T00:00:00Z</types:value></types:element>' ..
    '</types:element></filter>\n<count>-1</count>'},
}
local method = methods[os.getenv("KW_METHOD") or "folders"]

wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = '"' .. method[1] .. '"'
wrk.body = '<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope ' ..
  'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Header>' ..
  '<session xmlns="http://schemas.novell.com/2005/01/GroupWise/types">' .. os.getenv("KW_SESSION") ..
  '</session></SOAP-ENV:Header><SOAP-ENV:Body><' .. method[1] .. ' ' ..
  'xmlns="http://schemas.novell.com/2005/01/GroupWise/methods"\n    ' ..
  'xmlns:types="http://schemas.novell.com/2005/01/GroupWise/types"\n    ' ..
  'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">' .. method[2] .. '</' .. method[1] .. '>' ..
  '</SOAP-ENV:Body></SOAP-ENV:Envelope>'
