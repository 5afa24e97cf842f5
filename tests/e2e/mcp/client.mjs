// An MCP client of the shell's control server, built on the official SDK: connects with the
// bearer token, lists and calls the hub's tools, ends its session, and starts another.
// Usage: node client.mjs <url> <token>; prints one JSON object with what it saw.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const auth = {Authorization: `Bearer ${token}`};

function connect() {
  const client = new Client({name: 'orvane-e2e', version: '1.0.0'});
  const transport = new StreamableHTTPClientTransport(new URL(url), {requestInit: {headers: auth}});
  return client.connect(transport).then(() => ({client, transport}));
}

function parsed(result) {
  return JSON.parse(result.content[0].text);
}

const seen = {};
const first = await connect();
seen.session = first.transport.sessionId;
seen.server = first.client.getServerVersion();
seen.tools = (await first.client.listTools()).tools.map((tool) => tool.name);
seen.before = parsed(await first.client.callTool({name: 'list_windows', arguments: {}}));
seen.opened = parsed(await first.client.callTool({name: 'open_app', arguments: {app: 'draw'}}));
seen.after = parsed(await first.client.callTool({name: 'list_windows', arguments: {}}));
seen.focused = parsed(await first.client.callTool({name: 'focus_window', arguments: {id: 'main'}}));
seen.unknownTool = await first.client.callTool({name: 'no_such_tool', arguments: {}});
await first.transport.terminateSession();

// The ended session is refused; a new initialize gives a new one.
const stale = await fetch(url, {
  method: 'POST',
  headers: {...auth, 'Content-Type': 'application/json', 'Accept': 'application/json, text/event-stream',
            'Mcp-Session-Id': seen.session},
  body: JSON.stringify({jsonrpc: '2.0', id: 9, method: 'tools/list'}),
});
seen.stale = {status: stale.status, body: await stale.json()};

const second = await connect();
seen.secondSession = second.transport.sessionId;
seen.secondTools = (await second.client.listTools()).tools.length;
await second.transport.terminateSession();
await second.client.close();
await first.client.close();

process.stdout.write(JSON.stringify(seen) + '\n');
