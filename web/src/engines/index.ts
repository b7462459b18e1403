// The front end's pure engines, in one import for the views and the cloud runner.
export * from "./build_settings";
export * from "./types";
export * from "./capture";
export * from "./compliance";
export * from "./zip";
export * from "./exports";
export * from "./jianying";
export * from "./feishu";
