#pragma once
// The SMTP dialogue: EHLO, HELO, RSET, QUIT, VRFY, EXPN (smtp/SmtpCommands.cpp),
// AUTH (smtp/SmtpAuth.cpp) and MAIL FROM (smtp/SmtpEnvelope.cpp). The
// handlers are members of AppCmdProcessor (block "SMTP dialogue"); NOOP is
// answered by the dispatcher. The greeting is sent by the listener.

// Installs the EHLO, HELO, RSET, QUIT, VRFY, EXPN, AUTH and MAIL handlers
// into the SMTP command table (idempotent). RCPT, DATA and STARTTLS are
// installed by their own families. Called once at process entry, before the
// service starts.
void APP_register_smtp_handlers();
