# fish completion for larkspur-client. fish offers "--name" for -l and "-name" for -o; the
# client takes both, and a value after "=" or as the next word.

function __larkspur_client_option --argument-names name desc
    complete -c larkspur-client -l $name -o $name -d $desc $argv[3..-1]
end

complete -c larkspur-client -f
__larkspur_client_option server 'WebSocket server address (required)' -x -a 'ws:// wss://'
__larkspur_client_option channel 'Channel to subscribe to: a UUID (required)' -x
__larkspur_client_option target 'Local target to forward requests to' -x \
    -a 'http://localhost:8080 http:// https://'
__larkspur_client_option log-level 'Log level' -x -a 'debug info warn error'
__larkspur_client_option max-replay-concurrency 'Max concurrent webhook replays (0 = unlimited)' -x
__larkspur_client_option json 'Output logs in JSON format'
__larkspur_client_option logs "Fetch and print the channel's last events, then exit"
__larkspur_client_option gen-uuid 'Print a new UUID and exit'
__larkspur_client_option version 'Print version and exit'
__larkspur_client_option help 'Print the usage text and exit'
complete -c larkspur-client -s h -d 'Print the usage text and exit'
functions -e __larkspur_client_option
