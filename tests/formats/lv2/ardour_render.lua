-- Ardour's side of ardour_render.sh, run by ardour7-lua (headless, dummy backend).
--
--   ardour7-lua ardour_render.lua setup SESSION_DIR NAME
--     adds the mono track "Audio 1" to a session made by ardour7-new_session -m 1, wires it to
--     the mono master (the headless session makes no connections of its own) and saves.
--   ardour7-lua ardour_render.lua render SESSION_DIR NAME URI JOBS
--     for every line of JOBS (label<TAB>frames<TAB>preset<TAB>settings<TAB>out folder): the
--     plug-in inserted by URI on the track, then its controls set by Ardour's parameter call
--     (or the preset loaded by Ardour's preset call), so that a change of "Oversample" reaches
--     an instance that already runs and its rebuild goes through Ardour's LV2 worker; then three
--     deactivate/activate cycles of the processor; then the session exported, samples 0 to
--     frames, through SimpleExport with the float WAV preset of ardour_export/; then the
--     plug-in removed again.
-- Prints "FAIL: ..." and exits 1 on the first thing that does not work.
local mode, dir, name = arg[1], arg[2], arg[3]
local export_preset = "0d7e4f8a-5b2c-4e61-8f3a-9c1d2e3f4a5b"

local function fail(message)
  print("FAIL: ardour: " .. message)
  os.exit(1)
end

if not load_session(dir, name) then fail("could not load the session " .. dir) end

local function setup()
  local tracks = Session:new_audio_track(1, 1, nil, 1, "Audio", ARDOUR.PresentationInfo.max_order,
                                         ARDOUR.TrackMode.Normal, true, false)
  if tracks:size() ~= 1 then fail("no track") end
  local track = tracks:front()
  local master_in = Session:master_out():input():audio(0):name()
  if track:output():audio(0):connect(master_in) ~= 0 then fail("cannot connect to " .. master_in) end
  Session:save_state("", false, false, false, false, false)
  print("track " .. track:name() .. " -> " .. master_in)
end

-- Control inputs by name: the index that Ardour's parameter calls take, and the port's range.
local function control_indices(plugin)
  local index, range, n = {}, {}, 0
  for j = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_input(j) and plugin:parameter_is_control(j) then
      local label = plugin:parameter_label(j)
      local _, described = plugin:get_parameter_descriptor(j, ARDOUR.ParameterDescriptor())
      index[label] = n
      range[label] = {described[2].lower, described[2].upper}
      n = n + 1
    end
  end
  return index, range
end

-- Lets the engine run a few cycles (the plug-in posts its rebuild from run()) and then gives
-- the worker time to build.
local function settle()
  ARDOUR.LuaAPI.wait_for_process_callback(8, 5)
  sleep(1)
end

local function configure(proc, preset, settings)
  local plugin = proc:to_insert():plugin(0)
  local index, range = control_indices(plugin)
  for key, text in string.gmatch(settings, "([%w]+)=([-%d.]+)") do
    if index[key] == nil then fail("the plug-in has no control " .. key) end
    -- Ardour's call refuses a value outside the port's range, where other hosts pass it on:
    -- such a value is given as the range's end (the plug-in reads both alike, e.g. a level
    -- of 0 or less is off).
    local value = math.min(math.max(tonumber(text), range[key][1]), range[key][2])
    if value ~= tonumber(text) then print("note: " .. key .. "=" .. text .. " set as " .. value) end
    if not ARDOUR.LuaAPI.set_processor_param(proc, index[key], value) then
      fail("set_processor_param " .. key .. "=" .. value)
    end
  end
  if preset ~= "" then
    local record = plugin:preset_by_label(preset)
    if not record then fail("no preset \"" .. preset .. "\" listed") end
    if not plugin:load_preset(record) then fail("load_preset \"" .. preset .. "\"") end
  end
end

local function render_one(track, uri, label, frames, preset, settings, out)
  local proc = ARDOUR.LuaAPI.new_plugin(Session, uri, ARDOUR.PluginType.LV2, "")
  if proc:isnil() then fail("cannot instantiate " .. uri) end
  if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then fail("add_processor") end
  settle()
  configure(proc, preset, settings)
  settle()
  for _ = 1, tonumber(os.getenv("QV_ARDOUR_CYCLES") or "3") do
    proc:deactivate()
    ARDOUR.LuaAPI.wait_for_process_callback(4, 5)
    sleep(0.3)
    proc:activate()
    ARDOUR.LuaAPI.wait_for_process_callback(4, 5)
    sleep(0.3)
  end
  settle()
  local export = Session:simple_export()
  export:set_folder(out)
  export:set_name(label)
  export:set_range(0, frames)
  if not export:set_preset(export_preset) then fail("no export preset " .. export_preset) end
  if not export:run_export() then fail("export of " .. label) end
  if track:remove_processor(proc, nil, true) ~= 0 then fail("remove_processor") end
  print("rendered " .. label)
end

local function render(uri, jobs)
  local track = Session:route_by_name("Audio 1")
  if track:isnil() then fail("no track \"Audio 1\"") end
  track = track:to_track()
  local file = io.open(jobs, "r")
  if not file then fail("cannot read " .. jobs) end
  for line in file:lines() do
    local label, frames, preset, settings, out = line:match("^([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)$")
    if not label then fail("bad job line: " .. line) end
    render_one(track, uri, label, tonumber(frames), preset, settings, out)
  end
  file:close()
end

if mode == "setup" then
  setup()
elseif mode == "render" then
  render(arg[4], arg[5])
else
  fail("unknown mode " .. tostring(mode))
end
Session:close()
