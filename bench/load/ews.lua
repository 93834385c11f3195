-- wrk script: one EWS operation per request, sent with Basic credentials.
-- Environment: KW_AUTHORIZATION (the header value), KW_OPERATION (getfolder or findfolder).
local envelope = '<?xml version="1.0" encoding="utf-8"?><soap:Envelope ' ..
  'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  'xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" ' ..
  'xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>%s</soap:Body></soap:Envelope>'

local operations = {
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
