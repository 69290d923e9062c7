// Mail: a plain text message sent through the local SMTP relay (libcurl's SMTP client).
//
// The relay is "host:port" from the environment variable LUSTRIX_SMTP_RELAY (default
// "localhost:25", "[v6]:port" for an IPv6 address). The mail domain of the users'
// addresses comes from LUSTRIX_MAIL_DOMAIN (default "localhost"). One mail takes at most
// LUSTRIX_MAIL_TIMEOUT seconds (default 30), all of it: the relay's name lookup, the
// connection, the dialogue and the message. The client greets with EHLO (HELO when the
// relay refuses it), and the text goes as quoted-printable UTF-8, so no line of a long
// report exceeds SMTP's line limit and 7-bit relays take it too.
#pragma once

#include <string>

namespace vortan::mail {

inline constexpr const char* RELAY_ENV = "LUSTRIX_SMTP_RELAY";
inline constexpr const char* DOMAIN_ENV = "LUSTRIX_MAIL_DOMAIN";
inline constexpr const char* TIMEOUT_ENV = "LUSTRIX_MAIL_TIMEOUT";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30;

// The limit of one mail: LUSTRIX_MAIL_TIMEOUT when it is a positive number of seconds,
// else DEFAULT_TIMEOUT_SECONDS.
double configured_timeout();

// The configured mail domain.
std::string configured_mail_domain();

// "user@domain". The user part must be a plain login name (letters, digits, ".", "_",
// "-", "+") and the domain a host name; anything else (line breaks, blanks, "<", "@",
// ...) raises ValueError, so no text can reach the mail headers or the SMTP dialogue.
std::string make_address(const std::string& user, const std::string& domain);

class EmailMsg {
public:
    // Sender and receiver must be plain addresses and the subject one line (ValueError).
    EmailMsg(std::string from, std::string to, std::string subject, std::string body);
    // Sends through the relay, headers From, To, Subject and Date, the body with its line
    // ends as CRLF; the whole mail, from the lookup of the relay's name on, ends within
    // `timeout_seconds`, whatever the relay does. A relay that cannot be reached, is too
    // slow or refuses the message raises ConnectionError; a relay setting that is no
    // "host:port" raises ValueError. Pending signal handlers run as soon as a signal
    // arrives, so Control-C ends the mail at once (KeyboardInterrupt).
    void send(double timeout_seconds) const;
    // The same within configured_timeout().
    void send() const;

private:
    std::string from_, to_, subject_, body_;
};

}  // namespace vortan::mail
