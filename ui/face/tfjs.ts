// The TensorFlow.js that face-api's unbundled build is given in place of the "@tensorflow/tfjs" package (see
// the alias in vite.config.ts): the core with the chained tensor methods the kit calls (tensor.as4D() and
// the like) and the CPU backend. The kit uses core operations only, so the layers, data and converter
// packages stay out of the interface, as do the gradients, which inference never needs.
export * from '@tensorflow/tfjs-core';
import '@tensorflow/tfjs-core/dist/public/chained_ops/register_all_chained_ops';
import '@tensorflow/tfjs-backend-cpu';
