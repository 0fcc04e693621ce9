#!/bin/sh
# A modem's AT command interpreter behind a Telnet server: the server runs
# this once per connection on the session's pseudo-terminal, whose line
# discipline does the echo and the line-end translation (a CR typed is read
# as LF, every LF written goes out as CR LF). Each command line read is
# answered the way a modem answers: an empty line, the output, an empty
# line and the result word. Only shell built-ins run before an answer, so
# that it comes at once on a loaded machine too.
#   MODEM_LOG     file that gets "session PID" for each connection and
#                 "command PID LINE" for each line read (its bytes as read,
#                 without the LF); AT+WAIT adds "arrived PID TIME", the
#                 time in seconds of the real-time clock
#   MODEM_SLOW_S  how long AT+COPS=? (a network scan) takes to answer
#   MODEM_WAIT_S  how long AT+WAIT takes to answer
PATH=/usr/bin:/bin
export LC_ALL=C
log=${MODEM_LOG:?}
echo "session $$" >> "$log"
while IFS= read -r line; do
    printf 'command %s %s\n' "$$" "$line" >> "$log"
    case $line in
        AT+CSQ) printf '\n+CSQ: 21,99\n\nOK\n' ;;
        ATI) printf '\nModem on a pty\nRevision: 2\n\nOK\n' ;;
        'AT+COPS=?')
            sleep "${MODEM_SLOW_S:?}"
            printf '\n+COPS: (2,"Home","","26201")\n\nOK\n' ;;
        AT+WAIT)
            echo "arrived $$ $(date +%s.%N)" >> "$log"
            sleep "${MODEM_WAIT_S:?}"
            printf '\n+WAIT: done\n\nOK\n' ;;
        *) printf '\nERROR\n' ;;
    esac
done
