-- wrk script: one EWS operation per request, sent with Basic credentials.
-- Environment: KW_AUTHORIZATION (the header value), KW_OPERATION (getfolder, findfolder,
-- finditem100, finditem500, syncitems, getitem or calendarmonth), for the item operations KW_FOLDER
-- (an EWS folder id), for syncitems KW_SYNC_STATE (a state that knows the whole window: a sync
-- without changes) and for getitem KW_ITEM (an EWS item id). calendarmonth is a calendar view of
-- March 2025 of the user's calendar.
local envelope = '<?xml version="1.0" encoding="utf-8"?><soap:Envelope ' ..
  'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  'xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" ' ..
  'xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>%s</soap:Body></soap:Envelope>'

local folder = os.getenv("KW_FOLDER") or ""
local function findItem(count)
  return '<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape>' ..
    '<m:IndexedPageItemView MaxEntriesReturned="' .. count .. '" Offset="0" BasePoint="Beginning"/>' ..
    '<m:ParentFolderIds><t:FolderId Id="' .. folder .. '"/></m:ParentFolderIds></m:FindItem>'
end

local operations = {
  finditem100 = findItem(100),
  finditem500 = findItem(500),
  syncitems = '<m:SyncFolderItems><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape>' ..
    '<m:SyncFolderId><t:FolderId Id="' .. folder .. '"/></m:SyncFolderId><m:SyncState>' ..
    (os.getenv("KW_SYNC_STATE") or "") .. '</m:SyncState><m:MaxChangesReturned>512</m:MaxChangesReturned>' ..
    '</m:SyncFolderItems>',
  getitem = '<m:GetItem><m:ItemShape><t:BaseShape>Default</t:BaseShape></m:ItemShape><m:ItemIds>' ..
    '<t:ItemId Id="' .. (os.getenv("KW_ITEM") or "") .. '"/></m:ItemIds></m:GetItem>',
  calendarmonth = '<m:FindItem Traversal="Shallow"><m:ItemShape><t:BaseShape>Default</t:BaseShape>' ..
    '</m:ItemShape><m:CalendarView StartDate="2025-03-01T00:00:00Z" EndDate="2025-04-01T00:00:00Z"/>' ..
    '<m:ParentFolderIds><t:DistinguishedFolderId Id="calendar"/></m:ParentFolderIds></m:FindItem>',
  getfolder = '<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>' ..
    '<m:FolderIds><t:DistinguishedFolderId Id="inbox"/><t:DistinguishedFolderId Id="calendar"/>' ..
    '<t:DistinguishedFolderId Id="contacts"/><t:DistinguishedFolderId Id="sentitems"/></m:FolderIds></m:GetFolder>',
  findfolder = '<m:FindFolder Traversal="Deep"><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>' ..
    '<m:ParentFolderIds><t:DistinguishedFolderId Id="root"/></m:ParentFolderIds></m:FindFolder>',
}

wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["Authorization"] = os.getenv("KW_AUTHORIZATION")
wrk.body = string.format(envelope, operations[os.getenv("KW_OPERATION") or "getfolder"])
