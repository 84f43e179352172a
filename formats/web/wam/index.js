// The module as a Web Audio Module (WAM 2), loadable by URL: `import(url)` gives the class,
// `createInstance(groupId, audioContext)` the plug-in, whose audioNode is a WamNode over the
// WamProcessor of wam-processor.js, with one WAM parameter per setting pin.
import {WamNode, WebAudioModule} from './sdk/index.js';

/** The WAM's identifier: also the name of its processor in the AudioWorklet. */
export const moduleId = 'tapweave2.wam.Tapweave2';

const here = (path) => new URL(path, import.meta.url).href;

export default class Tapweave2 extends WebAudioModule {
  constructor(groupId, audioContext) {
    super(groupId, audioContext);
    Object.assign(this._descriptor, {
      identifier: moduleId,
      name: 'Tapweave2',
      vendor: 'Tapweave2',
      description: 'A short multi-tap delay: three taps in inches or milliseconds, feedback ' +
                   'through a damping low-pass, 1-16x oversampling.',
      version: '2.0.0',
      keywords: ['delay', 'multitap', 'comb'],
      hasAudioInput: true,
      hasAudioOutput: true,
      hasAutomationInput: true,
      hasAutomationOutput: false,
      hasMidiInput: false,
      hasMidiOutput: false,
      hasMpeInput: false,
      hasMpeOutput: false,
      hasOscInput: false,
      hasOscOutput: false,
      hasSysexInput: false,
      hasSysexOutput: false,
    });
  }

  async createAudioNode(initialState) {
    const context = this.audioContext;
    await WamNode.addModules(context, moduleId);
    await context.audioWorklet.addModule(here('./wam-processor.js'));
    const wasm = await (await fetch(here('../Tapweave2.wasm'))).arrayBuffer();
    // The SDK's node; its destroy() reaches the processor's, which sends OP_CLOSE.
    const node = new WamNode(this, {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: 'explicit',
      processorOptions: {wasm},
    });
    await node._initialize();
    if (initialState) await node.setState(initialState);
    return node;
  }
}
