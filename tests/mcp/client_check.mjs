// Drives `ombrix mcp` with the official MCP client. Usage: node client_check.mjs OMBRIX_BINARY
// Prints each failed check and exits with 1 when any failed.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [binary] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// The whole environment goes through, so the server finds the test's fake windows.
const transport = new StdioClientTransport({ command: binary, args: ['mcp'], env: { ...process.env }, stderr: 'pipe' });
let stderr = '';
transport.stderr.on('data', (chunk) => { stderr += chunk; });
const client = new Client({ name: 'ombrix-client-check', version: '1.0.0' });
await client.connect(transport);
// The transport keeps the child to itself; its exit is what this check is about.
const exited = new Promise((resolve) => transport._process.once('exit', (code, signal) => resolve({ code, signal })));

check(client.getServerVersion()?.name === 'ombrix', `server name: ${JSON.stringify(client.getServerVersion())}`);

const { tools, nextCursor } = await client.listTools();
check(tools.length === 61, `listTools gave ${tools.length} tools`);
check(nextCursor === undefined, 'listTools gave a next cursor');
check(tools[0]?.name === 'window_list' && !('window' in (tools[0]?.inputSchema?.properties ?? {})),
      'window_list is first and has no window property');
check(tools.filter((tool) => tool.inputSchema.properties?.window?.type === 'string').length === 60,
      'every other tool has the window property');

const list = await client.callTool({ name: 'window_list' });
const windows = list.structuredContent?.windows;
check(list.isError === false, `window_list isError: ${JSON.stringify(list)}`);
check(Array.isArray(windows) && windows.length === 2 && windows[0].id === '0000000b' && windows[1].id === '0000000a',
      `window_list windows: ${JSON.stringify(windows)}`);
check(list.content?.[1]?.text === JSON.stringify(list.structuredContent), 'second text item is the result as JSON');

const nullWindow = await client.callTool({ name: 'dashboard_list', arguments: { window: null } });
check(nullWindow.isError === true && nullWindow.content.length === 1 &&
      nullWindow.content[0].text === 'window must be a window ID string' && !('structuredContent' in nullWindow),
      `window null: ${JSON.stringify(nullWindow)}`);

try {
  await client.callTool({ name: 'no_such_tool' });
  failures.push('an unknown tool was not rejected');
} catch (error) {
  check(error instanceof McpError && error.code === -32602 && error.message.includes("There's no no_such_tool tool"),
        `unknown tool: ${error}`);
}

await client.close();
const { code, signal } = await exited;
check(code === 0 && signal === null, `server ended with code ${code}, signal ${signal}`);
check(stderr === '', `server wrote to standard error: ${JSON.stringify(stderr)}`);

for (const failure of failures) console.log(`FAILED: ${failure}`);
process.exit(failures.length ? 1 : 0);
