// The tutorial conversations of the Help Desk, compiled into the program.
// Five conversations of four messages each, alternating user and assistant;
// each assistant message opens with a level-two heading.
#include "workspace/help_desk.hpp"

namespace tandemix::workspace {

namespace {
// A raw string with the delimiter `json`, so only `)json"` ends it: the quotes and backslash
// escapes inside reach the JSON parser untouched. A `\n` in a `content` value is a JSON escape
// that becomes a line break only once parsed, and `\"` becomes a quote. The keys `conversations`,
// `title`, `messages`, `role` and `content` must match the `json_fields` declarations in
// help_desk.hpp, or the text no longer reads into `SeedConversationsConfig`. The counts stated in
// that header describe this text, so the two change together.
constexpr std::string_view kSeedDocument = R"json({
  "conversations": [
    {
      "title": "What are workspaces?",
      "messages": [
        {
          "role": "user",
          "content": "What are workspaces?"
        },
        {
          "role": "assistant",
          "content": "## Understanding Workspaces\n\nIn Quillmar Tandemix a workspace is called a **desk**. Each desk is an isolated environment, a bit like a browser tab for one area of your work. A desk keeps its own:\n\n- **Conversations**: the chats you started in it\n- **Tool servers**: the MCP servers that give the assistant extra abilities\n- **Prompts**: your reusable templates for this kind of work\n- **System prompt**: standing instructions the assistant follows in every chat of the desk\n\nThe app also remembers which desk you had open, so you come back to where you left off.\n\n**Switching desks:** pick a desk from the **Desks** list at the top of the sidebar. The conversations of that desk appear below it, and its tool servers connect on their own.\n\n**Creating a desk:** press **+** next to **Desks**, give it a name, a category and, if you like, a description and a system prompt.\n\nYou are in the **Help Desk** right now: a built-in desk with these guides. It cannot be deleted."
        },
        {
          "role": "user",
          "content": "Can I customize each workspace differently?"
        },
        {
          "role": "assistant",
          "content": "## Workspace Customization\n\nYes. Every desk is set up on its own, so a \"Research\" desk and a \"Coding\" desk can behave very differently.\n\n**System prompt:** open the desk's menu in the sidebar and choose **Desk settings**. The system prompt tells the assistant how to behave in this desk, for example \"Answer as a senior Rust reviewer\" or \"Always reply in French\".\n\n**Tool servers:** open **Tool servers** at the bottom of the sidebar. Servers you add there belong to the active desk only. Use the **Catalogue** tab to browse ready-made servers, or **My servers** to manage the ones you added.\n\n**Category:** each desk has a category (for example \"personal\" or \"work\"), set when you create the desk and changeable in **Desk settings**, which helps you keep similar desks together.\n\n**Prompt library:** the **Prompts** screen holds the prompts of the active desk, so each desk can have its own set of templates.\n\n**Name and description:** change them any time in **Desk settings**; the conversations stay where they are."
        }
      ]
    },
    {
      "title": "What are MCP servers?",
      "messages": [
        {
          "role": "user",
          "content": "What are MCP servers?"
        },
        {
          "role": "assistant",
          "content": "## MCP Servers Explained\n\nMCP (Model Context Protocol) servers are small programs that give the assistant **tools**. When a model needs to do something it cannot do from its own knowledge, it calls a tool, and Quillmar Tandemix runs that call on the server and hands the result back.\n\nTypical servers add:\n\n- **Web search**: look up current information\n- **Files**: read and write files in a folder you choose\n- **Databases**: query SQLite, PostgreSQL and others\n- **Commands**: run programs on your computer\n- **Integrations**: Slack, GitHub, Google Drive and many more services\n- **Custom tools**: anything you or your team build\n\nA desk can use several servers at once. When the model asks for more than one tool in a step, the calls run in parallel, each with its own 30-second time limit, and you can watch each one in the chat as it runs.\n\nPackage servers are npm packages that Quillmar Tandemix starts itself with its bundled Node.js runtime, so you do not need Node.js installed. Remote servers are reached over HTTP."
        },
        {
          "role": "user",
          "content": "How do I connect one?"
        },
        {
          "role": "assistant",
          "content": "## Connecting MCP Servers\n\n1. Open **Tool servers** at the bottom of the sidebar. Servers are added to the desk that is active.\n2. Pick a server from the **Catalogue** tab and choose **Add to this desk**, or open the form yourself from **My servers**.\n3. Choose **Package** for an npm package (it runs with `npx -y <package>`) or **Remote (HTTP)** for a server with a URL.\n4. Enter the package name or the URL.\n5. Fill in the variables the server needs, such as API keys. **Fill from vault** reuses a credential you stored before; values are kept encrypted.\n6. For a remote server, add any headers it expects.\n7. Press **Test connection**. The test starts the server and lists its tools.\n8. Press **Save**. Saving is possible only after a passing test of the current values, and the server connects right away.\n\nA server shows one of these states: **Connecting**, **Connected** (with its tool count), **Error** (with the reason) or **Disconnected**.\n\nTips: the first start of a package can take a while because npm downloads it. If a server fails, check its variables and run the test again."
        }
      ]
    },
    {
      "title": "What are prompts?",
      "messages": [
        {
          "role": "user",
          "content": "What are prompts?"
        },
        {
          "role": "assistant",
          "content": "## Understanding Prompts\n\nPrompts are reusable templates for requests you make often. Instead of typing the same instructions again, you write them once and fill in only what changes.\n\nWhy use them:\n\n- **Consistency**: the same careful wording every time\n- **Speed**: a long request in a few keystrokes\n- **Sharing a method**: a good checklist stays in the desk for later\n\nA prompt can contain **variables**: names in curly braces that you fill in when you use it.\n\nExample, a **Code Review** prompt:\n\n```\nReview this {language} code.\nFocus on {focus_area}.\n\n{code}\n```\n\nWhen you pick this prompt, its text goes into the chat input and the first variable, `{language}`, is selected so you can type over it. Replace each variable, then send.\n\nPrompts belong to a desk: each desk has its own library on the **Prompts** screen."
        },
        {
          "role": "user",
          "content": "How do I use and create them?"
        },
        {
          "role": "assistant",
          "content": "## Using & Creating Prompts\n\n**Using a prompt**\n\n1. In an empty chat input, type **/** (or press the **Prompts** button next to the input).\n2. A list of the desk's prompts opens. Type to filter by title and move with the arrow keys.\n3. Press **Enter** to insert the prompt. The first `{variable}` is selected.\n4. Type over each variable, then press **Enter** to send. **Shift+Enter** adds a new line, **Esc** closes the list.\n\n**Creating a prompt**\n\n1. Open **Prompts** at the bottom of the sidebar.\n2. Press **Create Prompt**.\n3. Give it a title and write the text. Mark each variable with curly braces, like `{variable_name}`: letters, digits and underscores only. The dialog shows the variables it found as you type.\n4. Save. You can edit or delete it later from the same screen.\n\n**Turning a conversation into a prompt**\n\nHad a conversation that worked well? Press **Workflow** next to the chat input. The assistant studies the conversation and drafts a reusable prompt from it; check the name and text, then choose **Save as prompt**."
        }
      ]
    },
    {
      "title": "What are resources?",
      "messages": [
        {
          "role": "user",
          "content": "What are resources?"
        },
        {
          "role": "assistant",
          "content": "## Understanding Resources\n\nResources are files you give the assistant as context: documents, images, PDFs, data files such as CSV or JSON, and source code.\n\n**Attaching a file to a message**\n\n- Press **Attach** next to the chat input and choose **Files…** to pick files, or **From resources…** to reuse a file you attached before.\n- Or drag files from your file manager and drop them onto the window.\n\nAttached files appear as chips above the input; click a chip to preview it, or **×** to remove it before sending. Text and data files are sent to the model as text, images and PDFs as documents the model can look at (if the chosen model supports images).\n\nA file stays attached to the message you sent it with, so you can keep asking about it for the rest of the conversation. The files of a conversation are listed in the side panel.\n\n**Files from online services** such as Google Drive can be reached through a tool server that connects to the service."
        },
        {
          "role": "user",
          "content": "What can you do with my resources?"
        },
        {
          "role": "assistant",
          "content": "## Working with Resources\n\nCommon things to ask for:\n\n- **Analysis**: \"What trends do you see in this sales.csv?\"\n- **Code review**: \"Find bugs in this file and suggest fixes.\"\n- **Extraction**: \"List every date and amount in this invoice PDF.\"\n- **Comparison**: \"What changed between these two versions?\"\n- **Summaries**: \"Summarise this report in five bullet points.\"\n\n**Previewing files**\n\nOpen **Resources** at the bottom of the sidebar, or click an attachment chip, to preview a file without leaving the app:\n\n- images are shown in a viewer\n- PDF files page by page, with zoom\n- Markdown rendered, source code highlighted\n- CSV and TSV files as tables\n\n**Open in system viewer** opens the file in your desktop's default application.\n\n**One pool for everything**\n\nResources form one shared pool across all desks. A file is stored once, however often you attach it, so reusing it is instant. Quillmar Tandemix keeps only the file's path and details, never a copy; if a file is moved or deleted it is marked **Missing**. **Delete** removes the entry, never the file on disk."
        }
      ]
    },
    {
      "title": "Getting started guide",
      "messages": [
        {
          "role": "user",
          "content": "How do I get started with this app?"
        },
        {
          "role": "assistant",
          "content": "## Welcome to Quillmar Tandemix! 🚀\n\nYou are in the **Help Desk**, the built-in desk with these guides. Ask me anything about the app here.\n\n**Four core concepts**\n\n1. **Desks**: separate workspaces, each with its own chats, settings and tools\n2. **Conversations**: your chats with the model inside a desk\n3. **Tool servers**: MCP servers that give the model abilities such as search or file access\n4. **Prompts**: reusable templates with `{variables}`\n\n**Finding your way around**\n\n- **Sidebar, top**: the **Desks** list; press **+** to create a desk\n- **Sidebar, middle**: the conversations of the active desk and **New chat**\n- **Sidebar, bottom**: **Prompts**, **Resources**, **Tool servers** and **Settings**\n- **Your name**: **Credentials** and **Sign out**\n- **Header**: the tool-server status and **Report an Issue**\n\n**Keyboard**\n\n- **/** in an empty input: pick a prompt\n- **Enter**: send the message\n- **Shift+Enter**: new line\n- **Esc**: close a list or dialog"
        },
        {
          "role": "user",
          "content": "What should I try first?"
        },
        {
          "role": "assistant",
          "content": "## Recommended First Activities\n\n1. **Read the help conversations.** The other chats in this desk explain desks, tool servers, prompts and resources in a few minutes.\n2. **Create your first desk.** Press **+** next to **Desks**, name it after a project and write a short system prompt describing how the assistant should help there.\n3. **Connect a tool server.** Open **Tool servers**, browse the **Catalogue** tab and add one, for example a web search server (such as brave-search, which needs a free API key), a filesystem server limited to one folder, or a SQLite server for a local database. Test it and save.\n4. **Try the shortcuts.** Type **/** in an empty input to insert a prompt, and use **Shift+Enter** for multi-line messages.\n5. **Attach a file.** Drop a document or a CSV onto the window and ask for a summary.\n6. **Extract a first workflow.** After a conversation that went well, press **Workflow** and save the result as a prompt.\n7. **Pick your model.** Add API keys for Anthropic, Google Gemini or OpenAI in **Settings**, then choose a model from the selector next to the input.\n\nJust start chatting!"
        }
      ]
    }
  ]
})json";
}  // namespace

// Answers a view of the compiled-in literal without parsing or copying it. The constant has static
// storage duration, so the view stays valid for the whole run.
std::string_view help_desk_seed_document() { return kSeedDocument; }

}  // namespace tandemix::workspace
