-- wrk script: the GroupWise calls behind FindItem and SyncFolderItems, sent straight to the POA:
-- createCursorRequest, KW_PAGES readCursorRequest of 50 items, destroyCursorRequest, again and
-- again. One sequence per connection: run it with as many threads as connections.
-- Environment: KW_SESSION (a session string), KW_CONTAINER (the folder id), KW_PAGES.
local session, container = os.getenv("KW_SESSION"), os.getenv("KW_CONTAINER")
local pages = tonumber(os.getenv("KW_PAGES") or "2")
local step, cursor = 0, ""

local function envelope(method, body)
  return '<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope ' ..
    'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Header>' ..
    '<session xmlns="http://schemas.novell.com/2005/01/GroupWise/types">' .. session ..
    '</session></SOAP-ENV:Header><SOAP-ENV:Body><' .. method ..
    ' xmlns="http://schemas.novell.com/2005/01/GroupWise/methods"\n    ' ..
    'xmlns:types="http://schemas.novell.com/2005/01/GroupWise/types"\n    ' ..
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">' .. body .. '</' .. method .. '>' ..
    '</SOAP-ENV:Body></SOAP-ENV:Envelope>'
end

local view = "peek noDownload id @type subject delivered created source status class from to hasAttachment size priority"

request = function()
  local method, body
  if step == 0 then
    method, body = "createCursorRequest", "<container>" .. container .. "</container>\n<view>" .. view .. "</view>"
  elseif step <= pages then
    method = "readCursorRequest"
    body = "<container>" .. container .. "</container>\n<cursor>" .. cursor .. "</cursor>\n<forward>false</forward>\n" ..
      "<position>" .. (step == 1 and "end" or "current") .. "</position>\n<count>50</count>"
  else
    method, body = "destroyCursorRequest", "<container>" .. container .. "</container><cursor>" .. cursor .. "</cursor>"
  end
  return wrk.format("POST", nil, {["Content-Type"] = "text/xml; charset=utf-8", ["SOAPAction"] = '"' .. method .. '"'}, envelope(method, body))
end

response = function(status, headers, body)
  if step == 0 then cursor = string.match(body, "cursor>(%d+)<") or "" end
  step = (step + 1) % (pages + 2)
end
