-- wrk script: the GroupWise call behind the EWS folder operations (the folder list), sent
-- straight to the POA. Environment: KW_SESSION (a session string from a login).
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = '"getFolderListRequest"'
wrk.body = '<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope ' ..
  'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Header>' ..
  '<session xmlns="http://schemas.novell.com/2005/01/GroupWise/types">' .. os.getenv("KW_SESSION") ..
  '</session></SOAP-ENV:Header><SOAP-ENV:Body><getFolderListRequest ' ..
  'xmlns="http://schemas.novell.com/2005/01/GroupWise/methods"\n    ' ..
  'xmlns:types="http://schemas.novell.com/2005/01/GroupWise/types"\n    ' ..
  'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><parent>folders</parent>\n' ..
  '<view>default count unreadCount</view>\n<recurse>true</recurse></getFolderListRequest>' ..
  '</SOAP-ENV:Body></SOAP-ENV:Envelope>'
